#include "dns/server.h"

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "base/format.h"
#include "base/strings.h"
#include "dns/nrpt.h"

namespace cwent::dns {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// This and the prefix helper dereference the parse result unchecked, so they are for valid
// literals only.
base::IPv4Addr A(const char* s) { return *base::IPv4Addr::Parse(s); }
base::IPv4Prefix P(const char* s) { return *base::IPv4Prefix::Parse(s); }

dataplane::Network Net(const char* id, const char* iface, const char* domain, const char* prefix) {
  // The last field is the member list, left empty; a test that needs a member adds it afterwards.
  return {id, iface, domain, P(prefix), {}};
}

// Log lines, one entry per line, without the time stamp.
class LineSink : public base::LogSink {
 public:
  base::Error Write(std::string_view bytes) override {
    std::lock_guard lk(mu_);
    std::string line(bytes);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    // Cuts after the second space, since the time stamp is two words. With fewer than two spaces
    // the outer find returns npos, npos + 1 wraps to 0 and the whole line is kept.
    lines_.push_back(line.substr(line.find(' ', line.find(' ') + 1) + 1));
    return {};
  }
  std::vector<std::string> Take() {
    std::lock_guard lk(mu_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Records every call as text; fails Apply for the adapters told.
class FakeOS : public OSConfig {
 public:
  base::Error Apply(const std::string& adapter, base::IPv4Addr resolver, const std::vector<std::string>& domains,
                    const std::vector<std::string>& route_only) override {
    // Recorded before the failure is looked up, so a failed Apply still counts in Take.
    calls.push_back(base::Sprintf("apply %s %s [%s] [%s]", adapter, resolver.String(), base::Join(domains, " "),
                                  base::Join(route_only, " ")));
    auto it = fail.find(adapter);
    return it == fail.end() ? base::Error() : base::Error::New(it->second);
  }
  base::Error Revert(const std::string& adapter) override {
    calls.push_back("revert " + adapter);
    // Fails on purpose each time, so a test that reverts also shows that the server carries on.
    return base::Error::New("revert errors are ignored");
  }
  std::vector<std::string> Take() { return std::exchange(calls, {}); }

  std::vector<std::string> calls;
  std::map<std::string, std::string> fail;
};

// The server discovers Reset and Note by dynamic_cast. The plain fake covers the case without
// them, this one the case with both.
class FakeOSWithExtras : public FakeOS, public Resetter, public Noter {
 public:
  base::Error Reset() override {
    calls.push_back("reset");
    return reset_error.empty() ? base::Error() : base::Error::New(reset_error);
  }
  std::string Note() const override { return "via test"; }
  std::string reset_error;
};

class ServerTest : public ::testing::Test {
 protected:
  std::shared_ptr<Server> Make(std::shared_ptr<OSConfig> os) {
    // Reads the map when called, not when the server is made, so a test can renumber or remove an
    // interface between two updates.
    return NewServer(r_, std::move(os), log_, clock_, [this](const std::string& name) {
      auto it = index_.find(name);
      return it == index_.end() ? 0u : it->second;
    });
  }
  std::vector<std::string> Domains() {
    std::vector<std::string> out;
    // Asks the resolver and not the server, so it shows what was really published, and in which
    // order.
    for (const auto& z : *r_->Zones()) out.push_back(z->Domain);
    return out;
  }

  std::shared_ptr<Resolver> r_ = NewResolver();
  std::shared_ptr<LineSink> sink_ = std::make_shared<LineSink>();
  // Members are initialised in declaration order, and the logger takes both the sink and the
  // clock, so these two have to stand above it.
  base::FakeClock clock_{base::Time::FromUnix(1700000000, 0)};
  std::shared_ptr<base::Logger> log_ = std::make_shared<base::Logger>("", sink_, clock_);
  std::map<std::string, uint32_t> index_ = {{"cwent0", 7}, {"cwent0-1", 8}};
  const std::vector<dataplane::Network> home_ = {Net("home", "cwent0", "home.cwent.internal", "100.80.0.0/24")};
};

TEST_F(ServerTest, ResetRunsOnceBeforeAnyApplyEvenForAnEmptyList) {
  auto os = std::make_shared<FakeOSWithExtras>();
  os->reset_error = "access denied";
  auto s = Make(os);
  // With no networks there is nothing to apply, yet the reset runs. The two updates that follow
  // show that it is not repeated and that its error does not hold back the apply.
  s->Update({});
  EXPECT_THAT(os->Take(), ElementsAre("reset"));
  s->Update(home_);
  s->Update(home_);
  EXPECT_THAT(os->Take(), ElementsAre("apply cwent0 100.80.0.1 [home.cwent.internal] [0.80.100.in-addr.arpa]"));
  EXPECT_THAT(sink_->Take(), ElementsAre("names: removing old system DNS rules: access denied",
                                         "names: cwent0: 100.80.0.1 answers home.cwent.internal (via test)"));
}

TEST_F(ServerTest, AppliesOnlyWhenTheSignatureChanges) {
  auto os = std::make_shared<FakeOS>();
  auto s = Make(os);
  s->Update(home_);
  s->Update(home_);
  EXPECT_EQ(os->Take().size(), 1u) << "the same networks twice apply once";
  EXPECT_THAT(sink_->Take(), ElementsAre("names: cwent0: 100.80.0.1 answers home.cwent.internal"))
      << "no note without a Noter";

  // A member joining changes the zone, not what the system needs.
  auto more = home_;
  more[0].Members.push_back({"n2", "phone", A("100.80.0.9")});
  // The signature holds the index, the resolver and the two domain lists, but no members. Zones
  // are published before signatures are compared, so the new name answers although Apply is
  // skipped.
  s->Update(more);
  EXPECT_THAT(os->Take(), IsEmpty());
  EXPECT_THAT(r_->Zones()->front()->names, ::testing::Contains(::testing::Key("phone")));

  index_["cwent0"] = 12;  // the adapter was made anew
  s->Update(more);
  EXPECT_THAT(os->Take(), ElementsAre("apply cwent0 100.80.0.1 [home.cwent.internal] [0.80.100.in-addr.arpa]"));
  index_.erase("cwent0");  // gone: index 0 is a new signature too
  s->Update(more);
  EXPECT_EQ(os->Take().size(), 1u);
}

TEST_F(ServerTest, ZonesWithoutAnInterfaceGetNoRuleAndWithoutOSOnlyZones) {
  auto os = std::make_shared<FakeOS>();
  auto s = Make(os);
  s->Update({Net("home", "", "home.cwent.internal", "100.80.0.0/24")});
  EXPECT_THAT(Domains(), ElementsAre("home.cwent.internal"));
  EXPECT_THAT(os->Take(), IsEmpty());

  // Both servers share the fixture's resolver, so this one's update replaces the zones of the
  // first and its Close empties them.
  auto bare = Make(nullptr);
  bare->Update(home_);
  EXPECT_THAT(Domains(), ElementsAre("home.cwent.internal"));
  bare->Close();
  EXPECT_THAT(Domains(), IsEmpty());
}

TEST_F(ServerTest, TwoNetworksOnOneAdapterMakeOneRule) {
  auto os = std::make_shared<FakeOS>();
  auto s = Make(os);
  // A /22 spans four /24 blocks, 10.20.4 to 10.20.7, so it brings four reverse domains, and home
  // adds a fifth. They are sorted as text, which puts 0.80.100 in front.
  s->Update({Net("work", "cwent0", "work.cwent.internal", "10.20.4.0/22"),
             Net("home", "cwent0", "home.cwent.internal", "100.80.0.0/24")});
  // Sorted lists; the resolver of the network listed first.
  EXPECT_THAT(os->Take(), ElementsAre("apply cwent0 10.20.4.1 [home.cwent.internal work.cwent.internal] "
                                      "[0.80.100.in-addr.arpa 4.20.10.in-addr.arpa 5.20.10.in-addr.arpa "
                                      "6.20.10.in-addr.arpa 7.20.10.in-addr.arpa]"));
  EXPECT_THAT(sink_->Take(), ElementsAre("names: cwent0: 10.20.4.1 answers home.cwent.internal work.cwent.internal"));
  EXPECT_THAT(Domains(), ElementsAre("work.cwent.internal", "home.cwent.internal"));

  // Through the NRPT the alphabetically first domain is the suffix.
  std::vector<std::string> scripts;
  // The callback receives a script in place of running it, and the empty error it returns reports
  // success.
  auto nrpt = NewNRPT(nullptr, nullptr, [&](const std::string& sc) {
    scripts.push_back(sc);
    return base::Error();
  });
  auto w = Make(nrpt);
  w->Update({Net("work", "cwent0", "work.cwent.internal", "10.20.4.0/24"),
             Net("home", "cwent0", "home.cwent.internal", "100.80.0.0/24")});
  // An assertion that ends the test, because scripts[1] must not be read when fewer scripts
  // arrived.
  ASSERT_EQ(scripts.size(), 2u);  // the reset, then the one rule
  EXPECT_THAT(scripts[1], ::testing::HasSubstr("-ConnectionSpecificSuffix 'home.cwent.internal'"));
  EXPECT_THAT(scripts[1], ::testing::HasSubstr("-NameServers '10.20.4.1'"));
}

TEST_F(ServerTest, AFailingZoneIsLoggedOnceAndTheOthersStillApply) {
  auto os = std::make_shared<FakeOS>();
  auto s = Make(os);
  // The failing network stands first on purpose: home is then the first zone but the second
  // network, which shows that zones are matched to the right networks.
  std::vector<dataplane::Network> nets = {Net("tiny", "cwent0-1", "tiny.cwent.internal", "10.9.0.0/31"), home_[0]};
  s->Update(nets);
  s->Update(nets);
  EXPECT_THAT(os->Take(), ElementsAre("apply cwent0 100.80.0.1 [home.cwent.internal] [0.80.100.in-addr.arpa]"));
  EXPECT_THAT(sink_->Take(),
              ElementsAre("names: network tiny: no resolver address in 10.9.0.0/31; no names in this network",
                          "names: cwent0: 100.80.0.1 answers home.cwent.internal"));
  EXPECT_THAT(Domains(), ElementsAre("home.cwent.internal"));
}

TEST_F(ServerTest, APrefixWiderThanSlash8IsLoggedOncePerNetworkWithoutReverseNames) {
  auto os = std::make_shared<FakeOS>();
  auto s = Make(os);
  const std::string wide = "names: network wide: its prefix 96.0.0.0/4 is wider than /8; it gets no reverse names";
  std::vector<dataplane::Network> nets = {Net("wide", "cwent0-1", "wide.cwent.internal", "100.64.0.0/4"), home_[0]};
  s->Update(nets);
  s->Update(nets);
  EXPECT_THAT(os->Take(),
              UnorderedElementsAre("apply cwent0-1 96.0.0.1 [wide.cwent.internal] []",
                                   "apply cwent0 100.80.0.1 [home.cwent.internal] [0.80.100.in-addr.arpa]"));
  auto lines = sink_->Take();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), wide), 1);
  auto wider = [](const std::string& l) { return l.find("wider") != std::string::npos; };
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), wider), 1) << "home has its reverse names";
  EXPECT_THAT(Domains(), ElementsAre("wide.cwent.internal", "home.cwent.internal")) << "its names still answer";

  // Once at /8 the network has them; wide again, it is logged again.
  nets[0].Prefix = P("100.0.0.0/8");
  s->Update(nets);
  nets[0].Prefix = P("100.64.0.0/4");
  s->Update(nets);
  lines = sink_->Take();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), wide), 1);
}

TEST_F(ServerTest, AFailedApplyIsLoggedOnceAndRetriedWithBackOff) {
  auto os = std::make_shared<FakeOS>();
  os->fail["cwent0"] = "resolvectl dns: exit status 1";
  auto s = Make(os);
  s->Update(home_);
  EXPECT_EQ(os->Take().size(), 1u);
  const std::string line =
      "names: cwent0: system DNS not set (resolvectl dns: exit status 1); names still answer at 100.80.0.1";
  EXPECT_THAT(sink_->Take(), ElementsAre(line));

  // Retries at 30 s, then 60 s, 120 s ... up to 10 min between them, silently,
  // whatever a time sync does to the wall clock meanwhile.
  struct Step {
    int advance_s;
    // Apply calls expected from the one update that follows the clock change.
    size_t applies;
    // Minutes by which the wall clock alone moves, forward or back. Waits are measured on the
    // monotonic clock, so this must not change the result.
    int wall_step_min = 0;
  } steps[] = {{29, 0, 10}, {1, 1}, {59, 0, -20}, {1, 1}, {120, 1}, {240, 1}, {480, 1}, {599, 0}, {1, 1}, {600, 1}};
  // The first failure, at 0 s, allows a retry at 30 s. The next ones fall at 90, 210, 450 and 930
  // s as the wait doubles to 480 s; then the cap of 600 s gives 1530 and 2130 s. The rows that
  // expect no call stop one second short, at 29, 89 and 1529 s.
  int at = 0;
  for (const auto& st : steps) {
    at += st.advance_s;
    clock_.Step(base::Duration::Minutes(st.wall_step_min));
    clock_.Advance(base::Duration::Seconds(st.advance_s));
    s->Update(home_);
    EXPECT_EQ(os->Take().size(), st.applies) << "at +" << at << "s";
  }
  EXPECT_THAT(sink_->Take(), IsEmpty());

  // A changed need is tried at once; the same error text stays quiet.
  auto two = home_;
  // The added domain changes the signature, which skips the current wait and starts the delay
  // again at 30 s. That is why the next step advances by just that much.
  two.push_back(Net("lab", "cwent0", "lab.cwent.internal", "10.30.0.0/24"));
  s->Update(two);
  EXPECT_EQ(os->Take().size(), 1u);
  EXPECT_THAT(sink_->Take(), IsEmpty());
  // A new text is logged.
  os->fail["cwent0"] = "resolvectl dns: timed out after 10s";
  clock_.Advance(base::Duration::Seconds(30));
  s->Update(two);
  EXPECT_EQ(os->Take().size(), 1u);
  EXPECT_EQ(sink_->Take().size(), 1u);

  // Success, then the same failure again is news.
  os->fail.clear();
  // The second failure with this signature doubled the wait to 60 s, so a shorter advance would
  // not reach Apply.
  clock_.Advance(base::Duration::Seconds(60));
  s->Update(two);
  EXPECT_EQ(os->Take().size(), 1u);
  EXPECT_THAT(sink_->Take(),
              ElementsAre("names: cwent0: 100.80.0.1 answers home.cwent.internal lab.cwent.internal"));
  os->fail["cwent0"] = "resolvectl dns: timed out after 10s";
  // Dropping lab changes the signature, so Apply runs without moving the clock. The success before
  // it cleared the stored failure text, which lets the same words be logged again.
  s->Update(home_);
  EXPECT_THAT(sink_->Take(), ElementsAre("names: cwent0: system DNS not set (resolvectl dns: timed out after 10s); "
                                         "names still answer at 100.80.0.1"));
}

TEST_F(ServerTest, AnApostropheInTheAdapterIsRefusedOnceAndRetriedSilently) {
  std::vector<std::string> scripts;
  // The adapter name is refused before a script reaches this callback. The refusal comes back as
  // an ordinary Apply error and so follows the same back-off and log-once path as a failing tool.
  auto nrpt = NewNRPT(nullptr, nullptr, [&](const std::string& sc) {
    scripts.push_back(sc);
    return base::Error();
  });
  auto s = Make(nrpt);
  std::vector<dataplane::Network> nets = {Net("home", "it's", "home.cwent.internal", "100.80.0.0/24")};
  for (int i = 0; i < 3; i++) {
    s->Update(nets);
    // Eleven minutes exceed the longest wait of ten, so each pass makes a real attempt, and the
    // single log line is not just the effect of a skipped retry.
    clock_.Advance(base::Duration::Minutes(11));
  }
  EXPECT_THAT(scripts, ElementsAre(nrptResetScript())) << "PowerShell never starts for the adapter";
  EXPECT_THAT(sink_->Take(), ElementsAre("names: it's: system DNS not set (refusing \"it's\" in a "
                                         "PowerShell command); names still answer at 100.80.0.1"));
}

TEST_F(ServerTest, AdaptersNoLongerWantedAreRevertedAndCloseRevertsOnlyApplied) {
  auto os = std::make_shared<FakeOS>();
  auto s = Make(os);
  std::vector<dataplane::Network> two = {home_[0], Net("lab", "cwent0-1", "lab.cwent.internal", "10.30.0.0/24")};
  s->Update(two);
  EXPECT_EQ(os->Take().size(), 2u);
  s->Update({});
  // The applied map is ordered by adapter name, so the order of the reverts is fixed.
  EXPECT_THAT(os->Take(), ElementsAre("revert cwent0", "revert cwent0-1"));
  EXPECT_THAT(Domains(), IsEmpty());
  s->Update({});
  EXPECT_THAT(os->Take(), IsEmpty()) << "reverted adapters are forgotten";

  // With this failure the adapter is on the retry list and not among the applied ones, so Close
  // has just cwent0 to revert.
  os->fail["cwent0-1"] = "no such link";
  s->Update(two);
  EXPECT_EQ(os->Take().size(), 2u);
  s->Close();
  EXPECT_THAT(os->Take(), ElementsAre("revert cwent0"));
  EXPECT_THAT(Domains(), IsEmpty());
  // The first Close emptied the applied map, so repeating it reaches the system no more.
  s->Close();
  EXPECT_THAT(os->Take(), IsEmpty());
}

}  // namespace
}  // namespace cwent::dns
