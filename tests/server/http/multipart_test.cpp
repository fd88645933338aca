// The streaming multipart reader: parts split across reads at every position, data that
// looks almost like a boundary, bare line feeds, preambles, and the errors of cut-short or
// malformed bodies and of the underlying body.
#include "server/http/multipart.h"

#include <gtest/gtest.h>

namespace kavel::server {
namespace {

// A body handed out `step` bytes per read, optionally failing once it is used up.
class StepReader : public BodyReader {
 public:
  // Builds a source that hands the body out in pieces of at most step bytes, so delimiters and
  // headers land across read edges wherever a test chooses.
  StepReader(std::string data, size_t step, std::optional<Error> failAtEnd = std::nullopt)
      : data_(std::move(data)), step_(step), failAtEnd_(std::move(failAtEnd)) {}
  // Each call copies min(n, step, bytes left) bytes; for example, with step 3 and a 16-byte buffer
  // it yields 3. Once every byte is out, each later call returns the stored error if one was
  // given, and otherwise 0 for end of body.
  Result<size_t> read(char* buf, size_t n) override {
    if (pos_ == data_.size()) {
      if (failAtEnd_) return std::unexpected(*failAtEnd_);
      return size_t{0};
    }
    size_t k = std::min({n, step_, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t step_;
  size_t pos_ = 0;
  // When set, the body behaves like a source that breaks after its last byte instead of ending
  // cleanly, as a size limit on the request body would.
  std::optional<Error> failAtEnd_;
};

// The parts completed before reading stopped, in order, and the error that stopped it; a part
// whose data was cut off by an error is not added.
struct Parsed {
  std::vector<std::pair<std::string, std::string>> parts;  // form name, data
  std::optional<Error> error;
};

// Drives the reader as a handler would: nextPart, then read until 0, then the next part. An error
// from either call ends the walk, and an empty optional from nextPart means the closing delimiter
// was reached. readSize is the caller's buffer and is independent of the source's step.
Parsed parseAll(MultipartReader& r, size_t readSize = 5) {
  Parsed out;
  while (true) {
    auto p = r.nextPart();
    if (!p) {
      out.error = p.error();
      return out;
    }
    if (!*p) return out;
    std::string data;
    std::vector<char> buf(readSize);
    while (true) {
      auto n = r.read(buf.data(), buf.size());
      if (!n) {
        out.error = n.error();
        return out;
      }
      if (*n == 0) break;
      data.append(buf.data(), *n);
    }
    // Only the form name and data are kept, so file names and other headers are not compared here.
    out.parts.emplace_back((*p)->formName, data);
  }
}

// Builds a well-formed body, for example {{"a", "x"}} with boundary b gives --b, the
// Content-Disposition line, a blank line, x and --b--, each ended by nl; passing "\n" builds the
// same shape with bare line feeds.
std::string body(const std::vector<std::pair<std::string, std::string>>& parts,
                 const std::string& boundary = "XyZ", const std::string& nl = "\r\n") {
  std::string b;
  for (const auto& [name, data] : parts) {
    b += "--" + boundary + nl + "Content-Disposition: form-data; name=\"" + name + "\"" + nl + nl +
         data + nl;
  }
  b += "--" + boundary + "--" + nl;
  return b;
}

// The archive data holds the boundary after a line end but followed by a or _, a shorter prefix,
// and a stray carriage return before its end, so the reader must hold bytes back until it can tell
// they start no delimiter.
TEST(Multipart, ReadsEveryPartWhateverTheReadSizes) {
  // Data that holds pieces of the delimiter without being one.
  const std::vector<std::pair<std::string, std::string>> parts = {
      {"meta", "{\"key\":\"k\"}"},
      {"empty", ""},
      {"archive", "a\r\n--XyZa\r\n--Xy\r\n-\r\n\r\n--XyZ_\rtail\r"},
  };
  const std::string text = body(parts);
  // All 18 pairs of source step and read size are tried, so each delimiter falls across a read
  // edge at many offsets.
  for (size_t step : {1, 2, 3, 7, 64, 4096}) {
    for (size_t readSize : {1, 3, 1000}) {
      SCOPED_TRACE(testing::Message() << "step " << step << " read " << readSize);
      StepReader src(text, step);
      MultipartReader r(src, "XyZ", 16);  // a tiny buffer forces refills everywhere
      Parsed got = parseAll(r, readSize);
      ASSERT_FALSE(got.error) << got.error->message();
      EXPECT_EQ(got.parts, parts);
    }
  }
}

TEST(Multipart, AcceptsBareLineFeedsPreambleAndHeaderDetails) {
  {
    // Bare line feeds are accepted both as line ends and inside the data, which keeps its own \n.
    StepReader src(body({{"meta", "x\ny"}}, "b", "\n"), 3);
    MultipartReader r(src, "b");
    Parsed got = parseAll(r);
    ASSERT_FALSE(got.error);
    EXPECT_EQ(got.parts, (std::vector<std::pair<std::string, std::string>>{{"meta", "x\ny"}}));
  }
  {
    // The preamble is skipped, space and tab after the delimiter are allowed, the header name is
    // matched without case, a line starting with a space continues the header above, the name may
    // be unquoted, and the epilogue is ignored.
    std::string text =
        "This is a preamble.\r\n--b \t\r\n"
        "content-disposition: form-data; filename=\"s.tar.gz\";\r\n name=archive\r\n"
        "Content-Type: application/gzip\r\n\r\nDATA\r\n--b--\r\nepilogue";
    StepReader src(text, 2);
    MultipartReader r(src, "b");
    auto p = r.nextPart();
    ASSERT_TRUE(p && *p);
    EXPECT_EQ((*p)->formName, "archive");
    EXPECT_EQ((*p)->fileName, "s.tar.gz");
    EXPECT_EQ((*p)->headers.get("Content-Type"), "application/gzip");
    std::string data;
    char buf[16];
    for (auto n = r.read(buf, sizeof buf); n && *n > 0; n = r.read(buf, sizeof buf)) {
      data.append(buf, *n);
    }
    EXPECT_EQ(data, "DATA");
    // Once the data is drained, the next call meets the closing delimiter and yields an empty
    // optional rather than an error.
    auto end = r.nextPart();
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
  }
}

// Only a form-data disposition gives a form name; the name parameter of an attachment is ignored.
TEST(Multipart, NonFormDataDispositionHasNoName) {
  StepReader src("--b\r\nContent-Disposition: attachment; name=\"meta\"\r\n\r\nx\r\n--b--\r\n", 4);
  MultipartReader r(src, "b");
  auto p = r.nextPart();
  ASSERT_TRUE(p && *p);
  EXPECT_EQ((*p)->formName, "");
}

TEST(Multipart, MalformedOrCutShortBodiesFail) {
  struct Case {
    std::string name, text, error;
  };
  // A body with no delimiter at all ends in plain EOF, while one cut after a delimiter gives
  // unexpected EOF. Failures before a part's data carry the NextPart prefix, and failures inside
  // the data do not.
  const std::vector<Case> cases = {
      {"empty body", "", "multipart: NextPart: EOF"},
      {"no delimiter at all", "just some text", "multipart: NextPart: EOF"},
      {"cut inside the part headers", "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n",
       "multipart: NextPart: unexpected EOF"},
      {"cut inside the data", "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nabc",
       "multipart: unexpected EOF"},
      {"header without colon", "--b\r\nnot a header\r\n\r\nx\r\n--b--\r\n",
       "multipart: NextPart: malformed MIME header line: not a header"},
      {"no closing delimiter", "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx\r\n",
       "multipart: unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StepReader src(c.text, 3);
    MultipartReader r(src, "b");
    Parsed got = parseAll(r);
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.error->message(), c.error);
  }
}

// The body's own error passes through with its kind and message, without any multipart prefix.
TEST(Multipart, ErrorsOfTheBodyKeepTheirKind) {
  StepReader src("--b\r\nContent-Disposition: form-data; name=\"archive\"\r\n\r\nabcdef", 2,
                 Error(ErrorKind::TooLarge, "http: request body too large"));
  MultipartReader r(src, "b");
  Parsed got = parseAll(r);
  ASSERT_TRUE(got.error);
  EXPECT_TRUE(got.error->is(ErrorKind::TooLarge));
  EXPECT_EQ(got.error->message(), "http: request body too large");
}

// Type and parameter names are matched without case, and a quoted boundary may hold spaces and
// semicolons. A parameter without a value makes the whole type be refused as not form-data, rather
// than reported as a missing boundary.
TEST(Multipart, BoundaryComesFromAFormDataContentType) {
  struct Case {
    std::string contentType;
    std::string boundary;  // empty: error
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"multipart/form-data; boundary=abc", "abc", ""},
           {"Multipart/Form-Data; BOUNDARY=\"a b;c\"", "a b;c", ""},
           {"", "", "request Content-Type isn't multipart/form-data"},
           {"application/json", "", "request Content-Type isn't multipart/form-data"},
           {"multipart/mixed; boundary=x", "", "request Content-Type isn't multipart/form-data"},
           {"multipart/form-data; boundary", "", "request Content-Type isn't multipart/form-data"},
           {"multipart/form-data", "", "no multipart boundary param in Content-Type"},
       }) {
    SCOPED_TRACE(c.contentType);
    auto b = formDataBoundary(c.contentType);
    if (c.boundary.empty()) {
      ASSERT_FALSE(b);
      EXPECT_EQ(b.error().message(), c.error);
    } else {
      ASSERT_TRUE(b) << b.error().message();
      EXPECT_EQ(*b, c.boundary);
    }
  }
}

}  // namespace
}  // namespace kavel::server
