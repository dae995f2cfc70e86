// The command table and the two reply envelopes of the JSON client protocol.
// Stateless; called from any thread.
#include "protocol/ClientProtocol.h"

#include <array>
#include <span>
#include <utility>

#include "protocol/TextUtils.h"

namespace tessil {

namespace {

// Matched in this order; the first equal word gives the number. The fields are the
// members each command reads, as name:kind, for help texts and documentation.
constexpr std::array<TCommandInfo, 20> kCommands{{
    {"LOGIN", cmdLogin, "usrid:text pass:text gcode:text", "log in as a user ID"},
    {"LOGOUT", cmdLogout, "usrid:text pass:text",
     "log the named user out, then the connection closes"},
    {"LOGOUTREQ", cmdLogoutReq, "usrid:text pass:text", "LOGOUT with its own format error"},
    {"USRLIST", cmdUsrList, "", "list the logged-in users"},
    {"FINDUSER", cmdFindUser, "usrid:text", "look one user up"},
    {"MAKEROOM", cmdMakeRoom,
     "pass:text subject:text roomtype:OPEN|CLOSE roomterm:CONT|other gamecode:text",
     "make a room and become its master"},
    {"ENTERROOM", cmdEnterRoom, "roomNo:integer pass:text gamecode:text", "enter a room"},
    {"ROOMLIST", cmdRoomList, "roomNo:integer(-1=all)", "list every room (-1) or one room"},
    {"EXITROOM", cmdExitRoom, "roomNo:integer pass:text gamecode:text",
     "leave the room (0, empty, empty: whatever room you are in)"},
    {"USRMSGALL", cmdUsrMsgAll, "roomNo:integer mesg:text", "chat to your room"},
    {"USRMSG", cmdUsrMsg, "usrid:text mesg:text", "send one user a message"},
    {"USRDEF", cmdUsrDef, "roomNo:integer mesg:text", "chat to your room (numbered replies)"},
    {"REQSTART", cmdReqStart, "roomNo:integer pass:text gamecode:text", "master: start the game"},
    {"REQSTOP", cmdReqStop, "roomNo:integer pass:text gamecode:text", "master: stop the game"},
    {"REQRDY", cmdReqRdy, "roomNo:integer pass:text gamecode:text",
     "master: ask the members to get ready"},
    {"REQRESET", cmdReqReset, "", "master: reset the room's play"},
    {"READYOK", cmdReadyOk, "", "report: ready"},
    {"STARTOK", cmdStartOk, "", "report: playing"},
    {"ENDOK", cmdEndOk, "", "report: finished"},
    {"STOPOK", cmdStopOk, "", "report: stopped"},
}};

// Writes the envelope up to and including "data": and leaves the object open. The caller must
// append one JSON value and the closing brace.
void appendHead(std::string& out, std::string_view cmd, std::string_view code) {
    out += R"({"cmd":")";
    AppendJsonEscaped(out, cmd);
    out += R"(","code":")";
    AppendJsonEscaped(out, code);
    out += R"(","data":)";
}

}  // namespace

// Normalizes the word first, then scans the table from the top, so " login\r\n" becomes "LOGIN"
// and gives 1. Blanks inside the word stay and prevent a match.
int32_t CommandType(std::string_view word) {
    const std::string key = TrimControl(UpperAscii(word));
    for (const auto& c : kCommands) {
        if (key == c.word) return c.number;
    }
    // No row uses this number, so callers can tell an unknown word from every real command.
    return cmdNone;
}

// Reverse lookup by number. The returned view points at the table's string literals, so it stays
// valid for the life of the process; a number without a row gives an empty view.
std::string_view CommandWord(int32_t command) {
    if (command == cmdNone) return {};
    for (const auto& c : kCommands) {
        if (c.number == command) return c.word;
    }
    return {};
}

// The span refers to the constant table itself: nothing is copied, and it may be kept for as long
// as the process runs.
std::span<const TCommandInfo> CommandTable() {
    return kCommands;
}

// The payload always arrives as a JSON string, even when it holds JSON itself: data [1] is sent as
// "data":"[1]", and quotes inside it are escaped. The fixed characters of this envelope come to
// 30, so the 40 in the reserve leaves 10 spare for escapes in cmd and code.
std::string MakeMsgForClient(std::string_view cmd, std::string_view code, std::string_view data) {
    std::string out;
    // Room for the escapes AppendJsonEscaped reserves, so that the text is not moved.
    out.reserve(40 + cmd.size() + code.size() + data.size() + data.size() / 8);
    appendHead(out, cmd, code);
    // appendHead stops before the value, so the quotes around the string are added here and below.
    out += '"';
    AppendJsonEscaped(out, data);
    out += "\"}";
    return out;
}

// Here data [1] is sent as "data":[1], so the client reads an array rather than a string. The
// caller must pass one complete, already escaped JSON value; empty data would leave the member
// without a value.
std::string MakeArrayMsgForClient(std::string_view cmd, std::string_view code,
                                  std::string_view data) {
    std::string out;
    // No extra share for escapes in data, because it is copied byte for byte.
    out.reserve(40 + cmd.size() + code.size() + data.size());
    appendHead(out, cmd, code);
    out += data;
    out += '}';
    return out;
}

}  // namespace tessil
