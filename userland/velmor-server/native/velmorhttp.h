// Streaming parsers and encoders for the web interface's CGI side: URL
// encoding, header attributes, and form bodies (multipart/form-data and
// application/x-www-form-urlencoded) fed in chunks of any size.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace velmorhttp {

// The size limit of buffered bodies and of the parsers' fields.
constexpr size_t HTTP_MAX_CONTENT = 100 * 1024;

enum : unsigned {
    ENCODE_FULL = 0x01,      // everything but letters, digits and "-_.~"
    ENCODE_IF_NEEDED = 0x02, // nothing when the text needs no change
    ENCODE_SPACE_PLUS = 0x04,
};
enum : unsigned {
    DECODE_STRICT = 0x01,    // a broken escape fails
    DECODE_IF_NEEDED = 0x02, // nothing when the text needs no change
    DECODE_KEEP_PLUS = 0x04,
    DECODE_PLUS = 0x08, // "+" is a blank
};

// std::nullopt: nothing to change (IF_NEEDED) or a broken escape (STRICT).
std::optional<std::string> urlencode(const std::string &in, unsigned flags);
std::optional<std::string> urldecode(const std::string &in, unsigned flags);

// The main value (name empty) or the named attribute of a header value such
// as `form-data; name="a"; filename="b"` or a cookie line.
std::optional<std::string> header_attribute(const std::string &value, const std::string *name);

enum multipart_event {
    MP_BODY_BEGIN,
    MP_PART_INIT,
    MP_HEADER_NAME,
    MP_HEADER_VALUE,
    MP_PART_BEGIN,
    MP_PART_DATA,
    MP_PART_END,
    MP_BODY_END,
    MP_ERROR,
};
// Both parsers report errors as the same event.
enum urlencoded_event { UE_ERROR = MP_ERROR, UE_TUPLE, UE_NAME, UE_VALUE };

// Returning false from the callback stops the parser.
using parser_cb = std::function<bool(int event, const char *data, size_t len)>;

class multipart_parser {
  public:
    multipart_parser(std::string boundary, parser_cb cb, size_t limit);
    // A chunk of the body; a null chunk is its end. False once the parser
    // has failed (the callback saw MP_ERROR) or was stopped.
    bool parse(const char *data, size_t len);
    bool finish() { return parse(nullptr, 0); }
    bool failed() const { return state_ == ERROR; }

    enum state {
        START,           // start of multipart body
        START_BOUNDARY,  // start of boundary
        HEADER_START,    // start of header name
        HEADER_NAME,     // reading header name
        HEADER_NAME_END, // finding end of header name
        VALUE_START,     // start of header value
        VALUE,           // reading header value
        VALUE_END,       // finding end of header value
        DATA_START,      // start of part data
        DATA,            // reading part data
        BOUNDARY_START,  // start of part boundary
        BOUNDARY,        // reading part boundary
        BOUNDARY_END,    // finding end of part boundary
        PART_END,        // end of part data
        FINAL_END,       // end of final part
        BODY_END,        // end of multipart body
        ERROR,           // parser error state
    };

  private:
    bool emit(int ev, const char *d = nullptr, size_t n = 0);
    bool fail(const std::string &msg);
    bool expect(char want, char got);
    bool step(char c);
    bool flush_data();

    std::string delim_; // "\r\n--" + boundary
    parser_cb cb_;
    size_t limit_;
    state state_ = START;
    size_t offset_ = 0, idx_ = 0, fieldlen_ = 0;
    bool have_header_ = false, stopped_ = false, began_ = false;
    std::string pending_; // part data held back while it may start a boundary
    std::string data_;    // part data of this chunk, sent at its end
};

class urlencoded_parser {
  public:
    urlencoded_parser(parser_cb cb, size_t limit);
    bool parse(const char *data, size_t len);
    bool finish() { return parse(nullptr, 0); }
    bool failed() const { return state_ == ERROR; }

    enum state { NAME_START, NAME, VALUE_START, VALUE, END, ERROR };

  private:
    bool fail(const std::string &msg);
    bool flush();
    parser_cb cb_;
    size_t limit_;
    state state_ = NAME_START;
    size_t offset_ = 0, fieldlen_ = 0;
    std::string buf_;
    bool stopped_ = false;
};

const char *multipart_state_name(multipart_parser::state s);
const char *urlencoded_state_name(urlencoded_parser::state s);

} // namespace velmorhttp
