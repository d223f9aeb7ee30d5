// join, leave and reauth: the sub-commands that change the device's
// enrolment, and the pause that keeps the tray's console window open.

#include <istream>
#include <ostream>

#include "base/files.h"
#include "base/flags.h"
#include "base/format.h"
#include "commands.h"
#include "joinflow/joinflow.h"
#include "node/client.h"
#include "node/state.h"
#include "node/writer.h"
#include "text.h"

namespace cwent::cli {
namespace {

const char kJoinUsage[] = "join requires <network-id>, --control, --token, and --enroll-token\n";

}  // namespace

std::string hostname() { return deps().hostname(); }

// Also called with the empty error of a successful load, which passes through unchanged so that
// fatalIf lets it by. The hint wraps the permission error with %w and keeps its text.
base::Error stateDirHint(const base::Error& err) {
  if (base::IsPermission(err)) return base::Errorf("%w (run cwent join from a terminal opened as Administrator)", err);
  return err;
}

// Takes the pause flag out before the sub-command parses its own flags, wherever it stands, even
// after "--". One yes is enough: "-pause=true --pause=false" still pauses.
std::vector<std::string> takePause(const std::vector<std::string>& args, bool* pause) {
  *pause = false;
  std::vector<std::string> kept;
  for (const std::string& a : args) {
    if (a == "-pause" || a == "--pause" || a == "-pause=true" || a == "--pause=true") {
      *pause = true;
    } else if (a != "-pause=false" && a != "--pause=false") {
      // Other spellings, such as --pause=1, are kept and left to the flag parser.
      kept.push_back(a);
    }
  }
  return kept;
}

// Returns an exit function that reports the outcome, waits for Enter and then ends with the code
// it was given. It owns both strings, since it runs long after this call has returned.
ExitFunc pausingExitWith(std::string command, std::string done_text) {
  return [command = std::move(command), done_text = std::move(done_text)](int code) {
    std::ostream& out = Out();
    if (code == 0) {
      out << "\n" << done_text << "\n";
    } else {
      out << base::Sprintf("\nThe %s did not finish (exit code %d).\n", command, code);
    }
    out << "Press Enter to close this window.";
    // Flushed before the read blocks, or the prompt might not be visible while it waits.
    out.flush();
    std::string line;
    // Reads one line at most. Standard input at its end returns at once, so there is no wait
    // without a console.
    std::getline(*console().in, line);
    osExit(code);
  };
}

// Every command other than join gets the text for leave.
ExitFunc pausingExit(const std::string& command) {
  if (command == "join") {
    return pausingExitWith(command, "Done. The Corwent service connects this device by itself; the tray icon shows it.");
  }
  return pausingExitWith(command, "Done. The Corwent service removes that network on its next sync.");
}

// Ends through exitWith or fatalIf on each path: 0 when joined, 1 for a failure, 2 for bad usage,
// 3 while approval is pending. The code after each of these calls counts on them not returning.
void cmdJoin(const std::vector<std::string>& args) {
  if (args.empty()) {
    Err() << kJoinUsage;
    exitWith(2);
  }
  const std::string network = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  base::FlagSet fs("join");
  prepareFlags(fs);
  std::string control, token, enroll, name, state_dir;
  base::Duration wait;
  bool insecure = false;
  fs.StringVar(&control, "control", "", "Corwent Control URL");
  fs.StringVar(&token, "token", "",
               base::Sprintf("network join token, or a join key (%s...) from the panel", joinflow::kJoinKeyPrefix));
  fs.StringVar(&enroll, "enroll-token", "", "node enrollment token (not needed with a join key)");
  fs.DurationVar(&wait, "wait", joinflow::kDefaultApprovalWait,
                 "how long to wait for approval in the panel (0: don't wait)");
  fs.StringVar(&name, "name", hostname(), "node name");
  fs.StringVar(&state_dir, "state-dir", deps().defaultStateDir(), "local state directory");
  fs.BoolVar(&insecure, "insecure-http", false,
             "accept a plain http control on a public or named host (the join key and the node token then cross the "
             "network unencrypted)");
  if (fs.Parse(rest)) exitWith(2);

  // A join key serves as both tokens, so "--token cwj_key1" alone also registers with cwj_key1.
  // This has to come before the check for missing flags.
  if (enroll.empty() && joinflow::IsJoinKey(token)) enroll = token;
  if (control.empty() || token.empty() || enroll.empty()) {
    Err() << kJoinUsage;
    exitWith(2);
  }
  // The network ID goes into request paths.
  if (base::Error err = node::ValidateNetworkID(network)) {
    Err() << "error: " << err.message() << "\n";
    exitWith(2);
  }
  // Checked before the state is loaded or created, so a refused address leaves no node.json
  // behind.
  if (base::Error err = node::CheckControlURL(control, insecure)) {
    Err() << "error: " << err.message() << "\n";
    if (err.Is(node::kErrPlainHTTP)) Err() << "(add --insecure-http to use it anyway)\n";
    exitWith(2);
  }

  base::Result<node::LocalState> loaded = node::LoadOrCreate(state_dir, name, control);
  fatalIf(stateDirHint(loaded.error()));
  node::LocalState state = std::move(loaded).value();

  std::unique_ptr<ControlAPI> client = deps().newControl(state.ControlURL);
  // Called again while the wait goes on, but prints only the first time. The flush shows the line
  // before the long wait.
  auto on_pending = [&](bool first) {
    if (!first) return;
    Out() << base::Sprintf("Waiting for approval in the Corwent panel: device %s (%s)\n", shown(state.Name),
                           shown(state.NodeID));
    Out().flush();
  };
  joinflow::WaitFunc wait_fn = [&](const joinflow::Attempt& attempt) {
    return joinflow::Wait(attempt, wait, joinflow::kApprovalPollInterval, deps().sleep, on_pending);
  };
  // Fills in the new ID and token in state when it registers the device, but only in memory;
  // saving is left to the code below.
  base::Result<model::JoinNetworkResponse> joined =
      joinflow::RegisterAndJoin(*client, state, network, enroll, token, wait_fn);
  // Pending approval is not a failure. The registration is saved without a network entry, so the
  // next run can join as the same device instead of registering anew.
  if (!joined.ok() && joined.error().Is(joinflow::kErrStillWaiting)) {
    fatalIf(node::Save(state_dir, state));
    Out() << base::Sprintf("Device %s (%s) is waiting for approval; run the same join again after it is approved.\n",
                           shown(state.Name), shown(state.NodeID));
    exitWith(3);
  }
  fatalIf(joined.error());
  base::Result<base::IPv4Addr> addr = node::OverlayAddress(joined->address);
  if (!addr.ok()) fatalIf(base::Errorf("the control's join answer: %w", addr.error()));

  // Replaces the address if the network was already there and keeps the other networks.
  state.Networks[network] = joined->address;
  fatalIf(node::Save(state_dir, state));
  Out() << base::Sprintf("Joined Corwent Network %s\n", network);
  Out() << base::Sprintf("Node:    %s (%s)\n", shown(state.Name), shown(state.NodeID));
  Out() << base::Sprintf("Address: %s\n", joined->address);
  // Success leaves by the hook as well, so that the pausing exit can show its closing text.
  exitWith(0);
}

// Returns its code: 2 for bad usage, 1 for a failed step, 0 once the network is out of node.json.
int cmdLeave(const std::vector<std::string>& args) {
  // A leading dash means that a flag stands where the ID belongs, as in "leave --state-dir x".
  if (args.empty() || args[0].rfind("-", 0) == 0) {
    Err() << "leave requires <network-id>\n";
    return 2;
  }
  const std::string network = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  base::FlagSet fs("leave");
  prepareFlags(fs);
  std::string state_dir;
  fs.StringVar(&state_dir, "state-dir", deps().defaultStateDir(), "local state directory");
  if (fs.Parse(rest)) return 2;
  if (base::Error err = node::ValidateNetworkID(network)) {
    Err() << "error: " << err.message() << "\n";
    return 2;
  }

  auto fail = [](const base::Error& err) {
    Err() << "error: " << err.message() << "\n";
    return 1;
  };
  base::Result<node::LocalState> loaded = node::Load(state_dir);
  if (!loaded.ok()) return fail(loaded.error());
  node::LocalState state = std::move(loaded).value();
  std::unique_ptr<ControlAPI> client = deps().newControl(state.ControlURL);
  // Takes the network out of state only when the control agrees or answers 404. On other errors
  // the return comes before Save, so node.json still lists the network and leave can be repeated.
  if (base::Error err = joinflow::Leave(*client, state, network)) return fail(err);
  if (base::Error err = node::Save(state_dir, state)) return fail(err);
  Out() << base::Sprintf("Left Corwent Network %s. cwent-node removes its interface on the next sync.\n", network);
  return 0;
}

// Registers the device again under its existing name and key pair and swaps in the new
// credentials. Its networks stay as they are.
void cmdReauth(const std::vector<std::string>& args) {
  base::FlagSet fs("reauth");
  prepareFlags(fs);
  std::string enroll, state_dir;
  fs.StringVar(&enroll, "enroll-token", "", "node enrollment token");
  fs.StringVar(&state_dir, "state-dir", deps().defaultStateDir(), "local state directory");
  parseOrExit(fs, args);
  if (enroll.empty()) fatalIf(base::Error::New("reauth requires --enroll-token"));

  base::Result<node::LocalState> loaded = node::Load(state_dir);
  fatalIf(loaded.error());
  node::LocalState state = std::move(loaded).value();
  std::unique_ptr<ControlAPI> client = deps().newControl(state.ControlURL);
  base::Result<node::Registration> reg =
      client->RegisterProven(state.Name, state.IdentityPublicKey, state.IdentityPrivateKey, enroll);
  fatalIf(reg.error());
  // ID and token go together in later requests, so both are replaced and saved in one step. Until
  // the control has accepted the registration, the old pair stays on disk.
  state.NodeID = reg->node.id;
  state.NodeAuthToken = reg->node_token;
  fatalIf(node::Save(state_dir, state));
  Out() << base::Sprintf("Corwent Node authentication refreshed for %s (%s)\n", shown(state.Name),
                         shown(state.NodeID));
}

}  // namespace cwent::cli
