# Twins of the hand-over structs with the same positions, for crafting
# states our own writer never makes: texts as raw bytes, unions as plain
# numbers, structs cut short.
@0xd3a5c0f4b2e19a77;

struct State {
  format @0 :UInt32;
  executable @1 :Data;
  version @2 :Data;
  args @3 :List(Data);
  sessions @4 :List(Session);
  sandboxes @5 :AnyPointer;
  sessionSockets @6 :AnyPointer;
  proxy @7 :AnyPointer;
  joinPairs @8 :AnyPointer;
  connections @9 :List(Connection);
  nextSessionId @10 :UInt64;
}

# The root cut short: one data word and six pointers.
struct ShortState {
  format @0 :UInt32;
  executable @1 :Data;
  version @2 :Text;
  args @3 :List(Text);
  sessions @4 :List(ShortSession);
  sandboxes @5 :AnyPointer;
  sessionSockets @6 :AnyPointer;
}

struct ShortSession {
  id @0 :UInt64;
}

struct Session {
  id @0 :UInt64;
  info @1 :AnyPointer;
  outputOffset @2 :UInt64;
  childPid @3 :UInt32;
  flags @4 :UInt16;
  pendingExit @5 :UInt16;
  status @6 :Int32;
  ptyFd @7 :Int32;
  snapshotFd @8 :Int32;
}

struct Connection {
  fd @0 :Int32;
  access @1 :UInt16;
  kind @2 :UInt16;
  viewerId @3 :UInt64;
}

# The root of a later writer: more data and more pointers than this format.
struct WideState {
  format @0 :UInt32;
  executable @1 :Data;
  version @2 :Text;
  args @3 :List(Text);
  sessions @4 :List(Session);
  sandboxes @5 :AnyPointer;
  sessionSockets @6 :AnyPointer;
  proxy @7 :AnyPointer;
  joinPairs @8 :AnyPointer;
  connections @9 :List(Connection);
  nextSessionId @10 :UInt64;
  nextViewerId @11 :UInt64;
  controlSocketFd @12 :Int32;
  nextApprovalId @13 :UInt64;
  pendingApprovalIds @14 :List(UInt64);
  later @15 :Text;
  laterNumber @16 :UInt64;
}

# Sessions as one struct where a list belongs.
struct WrongState {
  format @0 :UInt32;
  executable @1 :Data;
  version @2 :Text;
  args @3 :List(Text);
  sessions @4 :ShortSession;
}
