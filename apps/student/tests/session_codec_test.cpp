#include "core/session_codec.hpp"

#include <gtest/gtest.h>

#include "protocol/frames.hpp"

namespace pupilo {
namespace {

namespace proto = lab::proto;

std::string payload(const lab::Result<std::string, std::string>& frame) {
  EXPECT_TRUE(frame);
  return frame ? frame->substr(5) : std::string();
}

TEST(AppHello, NamesTheAppAndWhatItCanDo) {
  EXPECT_EQ(payload(encode_message(app_hello("kwin"))),
            R"({"type":"hello","protocol":1,"version":"0.1.10","capture":"kwin",)"
            R"("slides":true,"files":true,"control":false})");
  EXPECT_EQ(payload(encode_message(app_hello(std::nullopt))),
            R"({"type":"hello","protocol":1,"version":"0.1.10","capture":null,)"
            R"("slides":true,"files":true,"control":false})");
}

TEST(FilesSavedFrame, CarriesTheShareAndTheError) {
  const auto ok = files_saved_frame("ab12", std::nullopt);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->substr(5), R"({"type":"files_saved","share_id":"ab12","error":null})");
  EXPECT_EQ((*ok)[0], 'J');
  const auto failed = files_saved_frame("ab12", std::string("cannot save a\"b: No space left"));
  ASSERT_TRUE(failed);
  EXPECT_EQ(
      failed->substr(5),
      R"({"type":"files_saved","share_id":"ab12","error":"cannot save a\"b: No space left"})");
}

TEST(PictureFrame, FramesUpToTheLimit) {
  const auto at_limit = picture_frame(std::string(proto::MAX_FRAME_LEN, 'p'));
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->size(), proto::MAX_FRAME_LEN + 5u);
  EXPECT_EQ((*at_limit)[0], 'P');
  const auto over = picture_frame(std::string(proto::MAX_FRAME_LEN + 1, 'p'));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), proto::SessionFrameError::too_large(proto::MAX_FRAME_LEN + 1));
}

}  // namespace
}  // namespace pupilo
