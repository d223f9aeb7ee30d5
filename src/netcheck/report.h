#pragma once

// The net check's records: what the caller asks for (Options) and what one
// run found (Report, also the record of netcheck.json). The run itself lives
// beside these records once it is built; the agent only schedules it.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/ipv4.h"
#include "base/json.h"
#include "base/time.h"
#include "model/model.h"

namespace cwent::netcheck {

// One host interface as the net check sees it.
struct Iface {
  std::string Name;
  bool Up = false;
  bool Loop = false;
  std::vector<base::IPv4Prefix> Addrs;
};

struct Options {
  std::vector<std::string> Reflectors;  // "host:port", asked in this order
  std::string Static;                   // an advertised endpoint to list first
  std::vector<base::IPv4Prefix> Exclude;
  std::vector<std::string> ExcludeIfaces;  // interface-name prefixes to skip
  base::Duration Timeout;                  // per binding; <= 0 means 1 s
  std::function<base::Result<std::vector<Iface>>()> Interfaces;  // empty: the host's
};

// One reflector's answer.
struct Observation {
  std::string Reflector;
  std::string Mapped;  // omitted when empty
  double RTTMs = 0;    // omitted when 0
  std::string Error;   // omitted when empty
};

struct Report {
  base::Time Time;
  uint16_t Port = 0;
  std::vector<model::Candidate> Candidates;
  std::string NAT;  // "none", "eim", "edm" or "unknown"
  std::vector<Observation> Reflexive;
};

// The same length and, position by position, the same address and kind.
inline bool Equal(const std::vector<model::Candidate>& a, const std::vector<model::Candidate>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].addr != b[i].addr || a[i].kind != b[i].kind) return false;
  }
  return true;
}

inline void WriteJson(base::JsonWriter& w, const Observation& o) {
  w.BeginObject();
  w.String("reflector", o.Reflector);
  w.OptString("mapped", o.Mapped);
  w.OptNumber("rtt_ms", o.RTTMs);
  w.OptString("error", o.Error);
  w.EndObject();
}

// Empty lists are written as null.
inline void WriteJson(base::JsonWriter& w, const Report& r) {
  w.BeginObject();
  w.Time("time", r.Time);
  w.Uint("port", r.Port);
  w.List("candidates", r.Candidates, base::EmptyAs::kNull,
         [](base::JsonWriter& jw, const model::Candidate& c) { model::WriteJson(jw, c); });
  w.String("nat", r.NAT);
  w.List("reflexive", r.Reflexive, base::EmptyAs::kNull,
         [](base::JsonWriter& jw, const Observation& o) { WriteJson(jw, o); });
  w.EndObject();
}

}  // namespace cwent::netcheck
