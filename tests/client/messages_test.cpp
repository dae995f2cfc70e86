// Tests of request encoding, reply decoding and client-list parsing on the client side.
#include <gtest/gtest.h>

#include "client/Messages.h"
#include "protocol/ClientProtocol.h"
#include "protocol/TextUtils.h"

namespace tessil {
namespace {

// The third member of a field marks its value as raw JSON: roomNo with "42" and true becomes the
// number 42, while pass with "1" stays a string. Quotes and line breaks are escaped, and UTF-8
// text passes unchanged.
TEST(RequestEncoding, BuildsEscapedJsonThatTheServerIntakeReadsBack) {
    const std::string json = BuildRequestJson(
        "LOGIN", {{"usrid", "k\"im"}, {"pass", "1"}, {"roomNo", "42", true}, {"mesg", "한 글\n"}});
    EXPECT_EQ(json, R"({"cmd":"LOGIN","usrid":"k\"im","pass":"1","roomNo":42,"mesg":"한 글\n"})");

    // The server's intake: marker, blanks, Base64 with line breaks, UTF-8, JSON.
    const std::string body = EncodeRequestBody(json);
    ASSERT_EQ(body.substr(0, 3), "TXT");
    std::string text = GetStreamData(body);
    // The Base64 text may contain line breaks, so blanks are removed before decoding.
    RemoveSpace(text);
    TJsonObject doc;
    ASSERT_TRUE(ParseJsonObject(DecodeStr(text), doc));
    std::string value;
    int32_t room = 0;
    ASSERT_TRUE(GetJosnValue_Str(&doc, "usrid", value));
    EXPECT_EQ(value, "k\"im");
    ASSERT_TRUE(GetJosnValue_Int(&doc, "roomNo", room));
    // Reading the field back as an integer confirms that it was sent unquoted.
    EXPECT_EQ(room, 42);
    ASSERT_TRUE(GetJosnValue_Str(&doc, "mesg", value));
    EXPECT_EQ(value, "한 글\n");
}

// Each text is encoded as the server would send it, then decoded; a reply keeps both the encoded
// body and the decoded text.
TEST(ReplyDecoding, HandlesEveryShapeTheServerSends) {
    struct Case {
        std::string text;
        bool isJson;
        std::string cmd, code, data;
        bool dataIsString;
    };
    // AUTHOK and LOGOUT both give "[]" as data, so only dataIsString tells a string holding
    // brackets from a real array. Array data keeps its source text: 1.50 is not shortened to 1.5.
    // Text that is not JSON leaves the other fields empty but is still kept as text.
    const std::vector<Case> cases = {
        {MakeMsgForClient("LOGIN", code::E000, text::LoginOk), true, "LOGIN", "E000", "LOGIN 성공",
         true},
        {std::string(kAuthOkMsg), true, "AUTHOK", "E000", "[]", true},
        {std::string(kLogoutOkMsg), true, "LOGOUT", "E000", "[]", false},
        {MakeArrayMsgForClient("USRLIST", code::E000, R"([{"usrid":"kim","n":1.50}])"), true,
         "USRLIST", "E000", R"([{"usrid":"kim","n":1.50}])", false},
        {MakeMsgForClient("USRMSG", code::E000, "say \"hi\"\\"), true, "USRMSG", "E000",
         "say \"hi\"\\", true},
        {"not json", false, "", "", "", false},
    };
    for (const auto& c : cases) {
        // Long texts cross the 76-character line breaks of the encoder.
        const std::string body = EncodeStr(c.text);
        const Reply r = DecodeReply(body);
        EXPECT_EQ(r.body, body);
        EXPECT_EQ(r.text, c.text);
        EXPECT_EQ(r.isJson, c.isJson) << c.text;
        EXPECT_EQ(r.cmd, c.cmd) << c.text;
        EXPECT_EQ(r.code, c.code) << c.text;
        EXPECT_EQ(r.data, c.data) << c.text;
        EXPECT_EQ(r.dataIsString, c.dataIsString) << c.text;
    }
}

// Records have no separator of their own: every fourth field ends one. Empty fields must therefore
// keep their place, as in the second record, where the password would otherwise be taken for the
// user.
TEST(ClientListParsing, SplitsRecordsOfFourFields) {
    const ClientIdentity a{"a7", "kim", "", "1.0"}, b{"b", "", "pw", ""};
    const auto list = ParseClientList(SerializeIdentity(a) + SerializeIdentity(b));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, "a7");
    EXPECT_EQ(list[0].user, "kim");
    EXPECT_EQ(list[0].version, "1.0");
    EXPECT_EQ(list[1].id, "b");
    EXPECT_EQ(list[1].password, "pw");
    EXPECT_TRUE(ParseClientList("").empty());
    // A truncated record keeps what it has.
    const auto cut = ParseClientList(std::string("x\0y", 3));
    // The final "y" has no terminating NUL, yet it still becomes the user of an incomplete record.
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_EQ(cut[0].user, "y");
}

// Escaping works byte by byte, so an escaped two-byte character gives two \x groups. Tab is kept,
// but CR and LF are escaped, because a line break in network text could pass for a separate output
// line.
TEST(PrintableText, EscapesWhatCouldDriveATerminalAndKeepsValidText) {
    // Some literals are split after a \x escape, which would otherwise take the following digits
    // as part of its value. The explicit length of 8 keeps the NUL in the fourth case.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"방입장 성공 ok\t[]", "방입장 성공 ok\t[]"},
        {"\x1b]0;title\x07\x1b[2J", "\\x1b]0;title\\x07\\x1b[2J"},
        {"a\r\nFAKE LINE", "a\\x0d\\x0aFAKE LINE"},
        {std::string("nul\0del\x7f", 8), "nul\\x00del\\x7f"},
        // C1 controls in UTF-8 (U+009B is CSI); U+00A0 and later stay.
        {"\xc2\x9b"
         "31m\xc2\x80 \xc2\xa0\xc2\xa9",
         "\\xc2\\x9b"
         "31m\\xc2\\x80 \xc2\xa0\xc2\xa9"},
        // Bytes outside valid UTF-8: a bare C1 byte, a cut sequence, overlong and surrogate
        // forms, a lead byte past U+10FFFF.
        {"\x9b"
         "2J",
         "\\x9b"
         "2J"},
        {"\xed\x95", "\\xed\\x95"},
        {"\xc0\x9b\xe0\x82\x9b", "\\xc0\\x9b\\xe0\\x82\\x9b"},
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"\xf5\x80\x80\x80", "\\xf5\\x80\\x80\\x80"},
        {"\xf0\x9f\x8e\xb2 4-byte", "\xf0\x9f\x8e\xb2 4-byte"},
    };
    // The expected text doubles as the failure message, since it is printable where the input may
    // not be.
    for (const auto& [in, want] : cases) EXPECT_EQ(PrintableText(in), want) << want;
}

}  // namespace
}  // namespace tessil
