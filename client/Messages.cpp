// Request encoding, reply decoding and client-list parsing of the client library.
// Stateless; any thread.
#include "client/Messages.h"

#include <rapidjson/document.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>


#include "protocol/TextCheck.h"
#include "protocol/TextUtils.h"

namespace tessil {

namespace {

// Copies the top-level "data" and "DATA" members out of a reply as compact JSON, with
// numbers kept exactly as the server wrote them.
class DataCapture : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, DataCapture> {
  public:
    // present is set as soon as the key is seen, so an empty string or a null still counts as
    // sent.
    struct Value {
        bool present = false;
        bool isString = false;
        std::string text;  // a string's characters, or the value as JSON
    };
    Value lower, upper;

    bool Null() {
        return scalar([](auto& w) { return w.Null(); });
    }
    bool Bool(bool b) {
        return scalar([b](auto& w) { return w.Bool(b); });
    }
    // Called instead of the typed number handlers because DecodeReply parses with numbers as
    // strings. The digits are copied unchanged, so 1.50 stays 1.50.
    bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
        return scalar([&](auto& w) { return w.RawValue(s, n, rapidjson::kNumberType); });
    }
    bool String(const char* s, rapidjson::SizeType n, bool) {
        // The string is the member's whole value, so its characters are stored directly, without
        // quotes or escapes. Strings deeper inside the value go through the writer below.
        if (active_ != nullptr && depth_ == 1) {
            active_->isString = true;
            active_->text.assign(s, n);
            active_ = nullptr;
            return true;
        }
        return scalar([&](auto& w) { return w.String(s, n); });
    }
    bool Key(const char* s, rapidjson::SizeType n, bool) {
        if (depth_ == 1 && active_ == nullptr) {
            const std::string_view key(s, n);
            Value* target = key == "data" ? &lower : key == "DATA" ? &upper : nullptr;
            // The first of two equal keys wins. Other top-level keys leave active_ null, so their
            // values pass by without being written.
            if (target != nullptr && !target->present) {
                target->present = true;
                active_ = target;
                out_.Clear();
                // A rapidjson Writer produces one root value, so it has to be reset before each
                // capture.
                writer_.Reset(out_);
            }
            return true;
        }
        return active_ == nullptr || writer_.Key(s, n);
    }
    bool StartObject() {
        return open([](auto& w) { return w.StartObject(); });
    }
    bool EndObject(rapidjson::SizeType) {
        return close([](auto& w) { return w.EndObject(); });
    }
    bool StartArray() {
        return open([](auto& w) { return w.StartArray(); });
    }
    bool EndArray(rapidjson::SizeType) {
        return close([](auto& w) { return w.EndArray(); });
    }

  private:
    using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

    template <class F>
    bool scalar(F write) {
        if (active_ == nullptr) return true;
        write(writer_);
        // At depth 1 the scalar is the member's entire value; deeper down it is one part, and more
        // may follow.
        if (depth_ == 1) finish();
        return true;
    }
    template <class F>
    bool open(F write) {
        if (active_ != nullptr) write(writer_);
        ++depth_;
        return true;
    }
    template <class F>
    bool close(F write) {
        // The depth drops before the test, so the value's own closing bracket brings it back to 1.
        // For {"data":{"a":[1]}} the root makes it 1, the inner object 2 and the array 3; the
        // closings give 2, then 1, where finish stores {"a":[1]}. The root's own end finds active_
        // null.
        --depth_;
        if (active_ != nullptr) {
            write(writer_);
            if (depth_ == 1) finish();
        }
        return true;
    }
    void finish() {
        active_->text.assign(out_.GetString(), out_.GetSize());
        active_ = nullptr;
    }

    int depth_ = 0;
    Value* active_ = nullptr;
    rapidjson::StringBuffer out_;
    // Must stay declared after out_, which it is constructed on.
    Writer writer_{out_};
};

std::string stringMember(const rapidjson::Document& doc, const char* lower, const char* upper) {
    auto it = doc.FindMember(lower);
    // Capitals are tried only when the lower-case name is missing. A lower-case member that is not
    // a string gives an empty result, without falling back.
    if (it == doc.MemberEnd()) it = doc.FindMember(upper);
    if (it == doc.MemberEnd() || !it->value.IsString()) return {};
    return {it->value.GetString(), it->value.GetStringLength()};
}

// Two lower-case hex digits, high half first: 0x1B gives 1 and 11, written as \x1b.
void appendByteEscape(std::string& out, unsigned char c) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\x";
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0x0F]);
}

}  // namespace

std::string PrintableText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if ((c < 0x20 && c != '\t') || c == 0x7F)
                appendByteEscape(out, c);
            else
                out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        const size_t n = Utf8SequenceLength(text, i);
        // No valid sequence starts here, so just this byte is escaped and the next one is tried as
        // a new start. Valid text after a stray byte is thus kept.
        if (n == 0) {
            appendByteEscape(out, c);
            ++i;
            continue;
        }
        // U+0080..U+009F are C2 80..C2 9F: terminals take them as controls too.
        if (n == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            appendByteEscape(out, c);
            appendByteEscape(out, static_cast<unsigned char>(text[i + 1]));
        } else {
            out.append(text.substr(i, n));
        }
        i += n;
    }
    return out;
}

// A cmd of "join" and a raw member room with value 7 give {"cmd":"join","room":7}. A raw value
// goes in without escaping or checking, so the caller must pass a complete JSON literal.
std::string BuildRequestJson(std::string_view cmd, const std::vector<RequestMember>& members) {
    std::string json = R"({"cmd":")";
    json += JsonEscape(cmd);
    json += '"';
    for (const RequestMember& m : members) {
        json += ",\"";
        json += JsonEscape(m.name);
        json += "\":";
        if (m.raw) {
            json += m.value;
        } else {
            json += '"';
            json += JsonEscape(m.value);
            json += '"';
        }
    }
    json += '}';
    return json;
}

std::string EncodeRequestBody(std::string_view json) {
    return "TXT" + Base64Encode(json);
}

Reply DecodeReply(std::string_view body) {
    Reply r;
    r.body.assign(body);
    r.text = DecodeStr(body);
    rapidjson::Document doc;
    // The iterative parser keeps its state on the heap, so deeply nested input does not use up the
    // thread's stack.
    doc.Parse<rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseIterativeFlag>(
        r.text.data(), r.text.size());
    // body and text are already filled in, so the caller can still show a reply that is not a JSON
    // object; cmd, code and data stay empty.
    if (doc.HasParseError() || !doc.IsObject()) return r;
    r.isJson = true;
    r.cmd = stringMember(doc, "cmd", "CMD");
    // Numbers were parsed as strings, so a numeric code such as 7 passes the string test and gives
    // "7".
    r.code = stringMember(doc, "code", "CODE");
    // A second pass over the same text collects data. Its result is not checked, since the first
    // parse has already accepted the text.
    DataCapture capture;
    rapidjson::Reader reader;
    rapidjson::StringStream in(r.text.c_str());
    reader.Parse<rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseIterativeFlag>(in,
                                                                                         capture);
    // Chosen by presence, not content: an empty "data" still wins over "DATA".
    const DataCapture::Value& data = capture.lower.present ? capture.lower : capture.upper;
    r.dataIsString = data.isString;
    r.data = data.text;
    return r;
}

std::string SerializeIdentity(const ClientIdentity& who) {
    std::string out;
    // Each field ends in a zero byte, the last one too, and an empty field is just that byte. A
    // zero inside a field would shift the fields after it.
    for (const std::string* field : {&who.id, &who.user, &who.password, &who.version}) {
        out += *field;
        out.push_back('\0');
    }
    return out;
}

std::vector<ClientIdentity> ParseClientList(std::string_view chunks) {
    std::vector<ClientIdentity> list;
    size_t pos = 0;
    while (pos < chunks.size()) {
        ClientIdentity who;
        // Input that ends inside a record still yields that record: "7", a zero and "ann" give id
        // 7 and user ann, with password and version empty.
        for (std::string* field : {&who.id, &who.user, &who.password, &who.version}) {
            const size_t zero = chunks.find('\0', pos);
            const size_t end = zero == std::string_view::npos ? chunks.size() : zero;
            field->assign(chunks.substr(pos, end - pos));
            // Steps over the terminator but not past the end, where substr would throw for the
            // record's remaining fields.
            pos = end == chunks.size() ? end : end + 1;
        }
        list.push_back(std::move(who));
    }
    return list;
}

}  // namespace tessil
