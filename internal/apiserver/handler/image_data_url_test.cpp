// Which texts the appearance settings take as images.
#include "internal/apiserver/handler/image_data_url.h"

#include <gtest/gtest.h>

#include "internal/domain/top_nav.h"
#include "pkg/rpc/status.h"

namespace orvane::apiserver::handler {
namespace {

// Runs each text through both uses, since the same video must be refused as an icon and accepted
// as a background. The refused rows stop at different steps: "data:" passes the scheme but has no
// marker, the charset row fails on its type because the parameter stays part of it, and the svg
// onload row gets as far as the Base64 decoding. The row starting with a blank shows that the text
// is not trimmed, and the mixed-case javascript row that a data URL further inside does not count.
TEST(ImageDataURL, AcceptsImageDataURLsOnlyAndVideosOnlyAsBackground) {
  struct Case {
    const char* text;
    bool image;       // accepted as an icon or favicon
    bool background;  // accepted as the login page's background
  } cases[] = {
      {"data:image/png;base64,iVBORw0KGgo=", true, true},
      {"data:image/jpeg;base64,/9j/4A==", true, true},
      {"DATA:IMAGE/PNG;base64,AA==", true, true},  // scheme and type ignore case
      {"data:image/gif;base64,R0lGODlh", true, true},
      {"data:image/webp;base64,UklGRg==", true, true},
      {"data:image/avif;base64,AAAA", true, true},
      {"data:image/x-icon;base64,AAABAA==", true, true},
      {"data:image/vnd.microsoft.icon;base64,AAABAA==", true, true},
      {"data:image/svg+xml;base64,PHN2Zy8+", true, true},
      {"data:video/mp4;base64,AAAAGGZ0eXA=", false, true},
      {"data:video/webm;base64,GkXfow==", false, true},
      {"javascript:alert(1)", false, false},
      {"JaVaScRiPt:alert(document.cookie)//data:image/png;base64,AA==", false, false},
      {"data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==", false, false},
      {"data:text/html,<script>alert(1)</script>", false, false},
      {"data:image/png,rawbytes", false, false},                      // not base64
      {"data:image/png;charset=utf-8;base64,AA==", false, false},      // parameters
      {"data:application/octet-stream;base64,AA==", false, false},
      {"data:image/png;base64,", false, false},                        // no data
      {"data:image/png;base64,AA=", false, false},                     // bad padding
      {"data:image/png;base64,A A==", false, false},                   // blank inside
      {"data:image/png;base64,AA==\n", false, false},
      {"data:image/png;base64,<svg onload=alert(1)>", false, false},
      {"http://images.example/logo.png", false, false},
      {"https://127.0.0.1/logo.png", false, false},
      {"//images.example/logo.png", false, false},
      {"logo.png", false, false},
      {" data:image/png;base64,AA==", false, false},
      {"data:", false, false},
  };
  for (const auto& c : cases) {
    // Names the text in a failure, as the expectations below share their lines across all rows.
    SCOPED_TRACE(c.text);
    // The function returns a reason for refusal, so having no value means accepted.
    EXPECT_EQ(!DataURLProblem(c.text, ImageUse::kImage).has_value(), c.image);
    EXPECT_EQ(!DataURLProblem(c.text, ImageUse::kImageOrVideo).has_value(), c.background);
  }
}

// Covers what CheckImageField adds to the data URL test: the error code, the wording, and the two
// kinds of text it passes on.
TEST(ImageDataURL, FieldRefusalNamesTheFieldAndLeavesEmptyAndOversizedTextsToTheStore) {
  auto r = CheckImageField("SetTopNavRequest", "Icon", "javascript:alert(1)", ImageUse::kImage);
  ASSERT_FALSE(r);
  const auto* st = rpc::StatusOf(r.error());
  // Fatal on purpose, because the next lines dereference the pointer.
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->code, rpc::Code::kInvalidArgument);
  EXPECT_TRUE(st->message.starts_with("invalid SetTopNavRequest.Icon: value must be an image as a base64 data URL"))
      << st->message;
  // The video hint is appended last and just for this use, so checking the end of the message is
  // enough to see it.
  auto bg = CheckImageField("UpdateLoginPageInfoRequest", "Background", "x", ImageUse::kImageOrVideo);
  ASSERT_FALSE(bg);
  EXPECT_TRUE(rpc::FromError(bg.error()).message.ends_with("or a video of type mp4 or webm")) << bg.error().text();

  EXPECT_TRUE(CheckImageField("SetTopNavRequest", "Icon", "", ImageUse::kImage));
  // The store answers its own size refusal for these.
  EXPECT_TRUE(CheckImageField("SetTopNavRequest", "Icon", std::string(domain::kMaxImageTextBytes + 1, 'a'),
                              ImageUse::kImage));
  // Exactly at the limit the text is still examined, and a run of 'a' has no data scheme. Together
  // with the case above, one byte longer, this pins the comparison as greater than, not greater or
  // equal.
  EXPECT_FALSE(CheckImageField("SetTopNavRequest", "Icon", std::string(domain::kMaxImageTextBytes, 'a'),
                               ImageUse::kImage));
}

}  // namespace
}  // namespace orvane::apiserver::handler
