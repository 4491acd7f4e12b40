# The client protocol: what the daemon, its command-line client and the web
# client exchange, plus the opaque token and ticket messages.
#
# Ordinals are ours; the wire layout (section sizes, offsets, union order) is
# what clients depend on and is pinned by proto's layout test. Every default
# is zero: do not add a default value to any field.

@0xe8eeacd9930b37ef;

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("ferrowlight_proto::schema");

enum AccessLevel {
  readWrite @0;
  readOnly @1;
}

enum ErrorCode {
  notFound @0;
  refused @1;
  invalidInput @2;
  failed @3;
}

enum ApprovalKind {
  joinSandbox @0;
}

# Signed tokens: packed, followed by the MAC.
struct TokenBody {
  kind @0 :UInt16;
  role @1 :UInt16;
  expires @2 :UInt64;
  nonce @3 :Data;
  payload @4 :Data;
}

# A connect ticket, packed and base32 encoded behind "ferrowlight".
struct ConnectTicket {
  role @0 :UInt16;
  expires @1 :UInt64;
  endpointId @2 :Data;
  relayUrls @3 :List(Text);
  directAddresses @4 :List(Text);
  token @5 :Data;
}

struct ClientInfo {
  name @0 :Text;
  label @1 :Text;
}

struct PasskeyAssertion {
  algorithm @0 :Int32;
  certificate @1 :Data;
  publicKey @2 :Data;
  authenticatorData @3 :Data;
  clientDataJson @4 :Data;
  signature @5 :Data;
}

struct AuthMethod {
  union {
    ticket @0 :Data;
    credential @1 :Data;
    ticketOnly @2 :Data;
    passkey @3 :PasskeyAssertion;
    local @4 :Void;
  }
}

struct SessionInfo {
  id @0 :UInt64;
  title @1 :Text;
  command @2 :Text;
  cwd @3 :Text;
  cols @4 :UInt16;
  rows @5 :UInt16;
  exited :union {
    none @6 :Void;
    code @9 :Int32;
  }
  createdUnixMs @7 :UInt64;
  controller @8 :UInt64;
  controllerName @10 :Text;
  sandbox @11 :UInt64;
  profile @12 :Text;
}

struct ExitInfo {
  union {
    none @0 :Void;
    code @1 :Int32;
  }
}

struct SessionEvent {
  union {
    created @0 :SessionInfo;
    resized :group {
      cols @1 :UInt16;
      rows @2 :UInt16;
    }
    titleChanged @3 :Text;
    cwdChanged @4 :Text;
    controllerChanged :group {
      controller @5 :UInt64;
      controllerName @6 :Text;
    }
    bell @7 :Void;
    exited @8 :ExitInfo;
    removed @9 :Void;
  }
}

struct DaemonInfo {
  version @0 :Text;
  hostname @1 :Text;
  hasProfileNames @2 :Bool;
  profileNames @3 :List(Text);
}

struct SessionOptions {
  preserve @0 :Bool;
  agentName @1 :Text;
  profile @2 :Text;
  githubProfiles @3 :List(Text);
}

struct ApprovalInfo {
  id @0 :UInt64;
  approvalKind @1 :ApprovalKind;
  requester @2 :UInt64;
  target @3 :UInt64;
  requestedUnixMs @4 :UInt64;
  requesterTitle @5 :Text;
  targetTitle @6 :Text;
}

# The certificate of an sshCert reply.
struct SshCert {
  serial @0 :UInt64;
  role @1 :AccessLevel;
  expiresUnix @2 :UInt64;
  endpointId @3 :Text;
  hostname @4 :Text;
  keyId @5 :Text;
  certificate @6 :Text;
  knownHosts @7 :Text;
  sshConfig @8 :Text;
}

struct Request {
  union {
    hello :group {
      protocolVersion @0 :UInt16;
      auth @1 :AuthMethod;
      client @2 :ClientInfo;
    }
    listSessions @3 :Void;
    attach :group {
      attachTag @4 :UInt32;
      sessionId @5 :UInt64;
    }
    detach :group {
      sessionId @6 :UInt64;
    }
    newSession :group {
      cols @7 :UInt16;
      rows @8 :UInt16;
      command @9 :List(Text);
      cwd @10 :Text;
      options @11 :SessionOptions;
    }
    killSession :group {
      sessionId @12 :UInt64;
    }
    ticket :group {
      role @13 :AccessLevel;
      ttlSeconds @14 :UInt64;
    }
    renameSession :group {
      sessionId @15 :UInt64;
      title @16 :Text;
    }
    controlMode :group {
      label @17 :Text;
    }
    enrollSshKey :group {
      role @18 :AccessLevel;
      validityDays @19 :UInt32;
      publicKey @20 :Text;
      name @21 :Text;
      relay @22 :Text;
    }
    sshEnrollTicket :group {
      role @23 :AccessLevel;
      ttlSeconds @24 :UInt64;
      relay @25 :Text;
    }
    issuePasskeyCert :group {
      algorithm @26 :Int32;
      publicKey @27 :Data;
    }
    ping :group {
      value @28 :UInt64;
    }
    attachInline :group {
      attachTag @29 :UInt32;
      sessionId @30 :UInt64;
      # Snapshots come painted: the bytes that draw the screen on a terminal.
      painted @50 :Bool;
    }
    joinSession :group {
      cols @31 :UInt16;
      rows @32 :UInt16;
      sessionId @33 :UInt64;
      command @34 :List(Text);
    }
    approve :group {
      allow @35 :Bool;
      requestId @36 :UInt64;
    }
    listApprovals @37 :Void;
    newSessionIn :group {
      cols @38 :UInt16;
      rows @39 :UInt16;
      sessionId @40 :UInt64;
      command @41 :List(Text);
    }
    githubStatus @42 :Void;
    upgrade :group {
      fileName @43 :Text;
    }
    pipeOpen :group {
      port @44 :UInt16;
      pipeId @45 :UInt32;
      host @46 :Text;
    }
    pipeData :group {
      pipeId @47 :UInt32;
      data @48 :Data;
    }
    pipeClose :group {
      pipeId @49 :UInt32;
    }
  }
}

struct Reply {
  # With approvals: how many waiting requests the list leaves out to fit one
  # frame (255 for that many or more). Byte 15 is free in every member.
  approvalsLeftOut @44 :UInt8;
  union {
    helloOk :group {
      viewerId @0 :UInt64;
      role @1 :AccessLevel;
      protocolVersion @2 :UInt16;
      # flag and credentialExpires come after rejected so that the
      # discriminant lands at byte 12.
      flag @40 :Bool;
      credentialExpires @41 :UInt64;
      daemon @3 :DaemonInfo;
      sessions @4 :List(SessionInfo);
      credential @5 :Data;
    }
    rejected :group {
      message @6 :Text;
    }
    sessions @7 :List(SessionInfo);
    sessionEvent :group {
      sessionId @8 :UInt64;
      event @9 :SessionEvent;
    }
    sessionCreated @10 :SessionInfo;
    error :group {
      code @11 :ErrorCode;
      message @12 :Text;
    }
    ticket @13 :Text;
    controlModeOk @14 :Void;
    sshCert @15 :SshCert;
    sshEnrollCommand :group {
      expires @16 :UInt64;
      command @17 :Text;
      machine @18 :Text;
    }
    passkeyCert :group {
      expires @19 :UInt64;
      token @20 :Data;
    }
    pong :group {
      value @21 :UInt64;
    }
    attachInlineOk @22 :Void;
    approvalRequested @23 :ApprovalInfo;
    approvalResolved :group {
      requestId @24 :UInt64;
      approved @25 :Bool;
      decidedBy @26 :Text;
    }
    approvals @27 :List(ApprovalInfo);
    joinGranted :group {
      sessionId @28 :UInt64;
    }
    githubLoginRequested :group {
      expires @29 :UInt64;
      userCode @30 :Text;
      verificationUri @31 :Text;
      # The session whose request asked for the login ("s7"), so the user
      # knows who is asking; empty when not known.
      session @43 :Text;
    }
    githubLoginResolved :group {
      ok @32 :Bool;
      login @33 :Text;
    }
    upgradeStarting :group {
      fromVersion @34 :Text;
      toVersion @35 :Text;
    }
    pipeOpened :group {
      pipeId @36 :UInt32;
    }
    pipeData :group {
      pipeId @37 :UInt32;
      data @38 :Data;
    }
    pipeClosed :group {
      pipeId @39 :UInt32;
      reason @42 :Text;
    }
  }
}

# Daemon to viewer on a session stream.
struct StreamMessage {
  union {
    attached :group {
      sessionId @0 :UInt64;
      attachTag @1 :UInt32;
      isController @2 :Bool;
      info @3 :SessionInfo;
    }
    snapshotStart :group {
      outputOffset @4 :UInt64;
      bodyLength @5 :UInt64;
      # The body is a paint for the client's terminal, not the terminal's state.
      painted @14 :Bool;
    }
    snapshotChunk @6 :Data;
    snapshotEnd @7 :Data;
    output :group {
      outputOffset @8 :UInt64;
      data @9 :Data;
    }
    resync @10 :Text;
    event @11 :SessionEvent;
    # A local client's terminal is the daemon's now; output stays off the
    # stream until the client says it has written what came before.
    terminalTaken @12 :Void;
    # The terminal is the client's again.
    terminalReturned @13 :TerminalState;
    # The size this client asked for was refused, and why; the session
    # keeps the size it has.
    resizeRefused @15 :Text;
  }
}

# What the output written to a terminal left behind, passed along with the
# terminal so its next writer filters and restores it the same way.
struct TerminalState {
  held @0 :Data;
  passingString @1 :Bool;
  alternateScreen @2 :Bool;
  originMode @3 :Bool;
  # The detach key was typed.
  detached @4 :Bool;
  # Inside a string that is kept from the terminal: drop it to its end.
  droppingString @5 :Bool;
  # The palette entries the output set on the terminal, a bit each (32
  # bytes): what giving the terminal back resets.
  palette @6 :Data;
}

# Viewer to daemon on a session stream.
struct StreamInput {
  union {
    input @0 :Data;
    resize :group {
      cols @1 :UInt16;
      rows @2 :UInt16;
      pixelWidth @3 :UInt16;
      pixelHeight @4 :UInt16;
    }
    takeControl @5 :Void;
    # Discriminant 3 has no meaning; it is accepted and dropped.
    unused3 @6 :Void;
    refresh @7 :Void;
    # Sent by a local client with its terminal's descriptor attached.
    handTerminal @8 :Void;
    # Everything before terminalTaken is on the terminal.
    terminalReady @9 :TerminalState;
    returnTerminal @10 :Void;
  }
}
