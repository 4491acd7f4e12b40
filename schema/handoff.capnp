# The hand-over state: what a daemon passes to the executable that replaces
# it in the same process, in an in-memory file named by FERROWLIGHT_HANDOFF_FD.
#
# The layout (section sizes, offsets, union order) is fixed: an older and a
# newer build must read each other's state. Ordinals are declared in the
# order that yields it; append new fields only at the end of a struct, and
# give no field a default value.

@0xc41b3f0a9d27e651;

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("ferrowlight_proto::handoff");

using Protocol = import "ferrowlight.capnp";

struct HandoffState {
  format @0 :UInt32;
  executable @1 :Data;
  version @2 :Text;
  args @3 :List(Text);
  sessions @4 :List(CarriedSession);
  sandboxes @5 :List(CarriedSandbox);
  sessionSockets @6 :List(CarriedSocket);
  # The GitHub proxy's part; null when the daemon has none.
  proxy @7 :CarriedProxy;
  joinPairs @8 :List(JoinPair);
  connections @9 :List(CarriedConnection);
  nextSessionId @10 :UInt64;
  nextViewerId @11 :UInt64;
  controlSocketFd @12 :Int32;
  # The id the next join request gets: ids a user answers never repeat.
  nextApprovalId @13 :UInt64;
  # The join requests pending when the state was written; none is carried,
  # and the next daemon tells its carried clients so.
  pendingApprovalIds @14 :List(UInt64);
}

struct CarriedSession {
  id @0 :UInt64;
  info @1 :Protocol.SessionInfo;
  outputOffset @2 :UInt64;
  childPid @3 :UInt32;
  exitAnnounced @4 :Bool;
  ptyClosed @5 :Bool;
  pendingExit :union {
    none @6 :Void;
    noStatus @7 :Void;
    status @8 :Int32;
  }
  ptyFd @9 :Int32;
  snapshotFd @10 :Int32;
}

struct CarriedSandbox {
  sessionId @0 :UInt64;
  entry @1 :SandboxEntry;
}

struct SandboxEntry {
  initPid @0 :UInt32;
  ownsSandbox @1 :Bool;
  env @2 :List(NameValue);
  workspace @3 :Data;
  workspaceInside @4 :Data;
  profile @5 :Text;
}

struct NameValue {
  name @0 :Text;
  value @1 :Text;
}

struct CarriedSocket {
  sessionId @0 :UInt64;
  fd @1 :Int32;
  path @2 :Data;
}

struct CarriedProxy {
  listenerFd @0 :Int32;
  passwords @1 :List(NameValue);
  profiles @2 :List(ProxyProfiles);
}

struct ProxyProfiles {
  user @0 :Text;
  profiles @1 :List(Text);
}

struct JoinPair {
  requester @0 :UInt64;
  target @1 :UInt64;
}

struct CarriedConnection {
  fd @0 :Int32;
  access @1 :UInt16;
  viewerId @2 :UInt64;
  originSession @3 :UInt64;
  pendingInput @4 :Data;
  client @5 :Text;
  kind :union {
    control @6 :Void;
    attach :group {
      session @7 :UInt64;
      streamTag @8 :UInt32;
      painted @10 :Bool;
    }
    controlMode @9 :CarriedControlClient;
  }
}

struct CarriedControlClient {
  currentWindow @0 :UInt64;
  pauseAfter :union {
    none @1 :Void;
    value @2 :UInt32;
  }
  size :union {
    none @3 :Void;
    given :group {
      width @4 :UInt16;
      height @5 :UInt16;
    }
  }
  commandCount @6 :UInt64;
  windows @7 :List(CarriedWindow);
  options @8 :List(NameValue);
  windowOptions @9 :List(WindowOption);
  note @10 :Text;
}

struct CarriedWindow {
  window @0 :UInt64;
  paused @1 :Bool;
}

struct WindowOption {
  window @0 :UInt64;
  name @1 :Text;
  value @2 :Text;
}
