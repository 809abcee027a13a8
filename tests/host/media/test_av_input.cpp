// FFmpeg's set-up for the host programs: an input's streams, its video
// decoder giving every frame and then the end, and the codes of failures.
#include <gtest/gtest.h>

#include <string>

#include "av_input.h"
#include "media_files.h"

using host_media::av_decoder;
using host_media::av_input;

namespace {

// Runs av_input and av_decoder on files made in the temporary folder. The calls go in a fixed
// order: open, find_streams, find_video, then the decoder's open on that input and next once per
// picture. The input's calls return FFmpeg-style numbers, negative for failure, while the decoder
// returns a step and puts the code in rc. Y4M carries raw samples, so decoded luma can be compared
// exactly.
TEST(AvInput, AVideoDecodesFrameByFrameToItsEnd) {
  const std::string path = media_files::temp_path("clip.y4m");
  media_files::write_bytes(path, media_files::y4m(32, 24, 7));
  av_input in;
  ASSERT_EQ(in.open(path), 0);
  EXPECT_FALSE(in.no_context());
  ASSERT_GE(in.find_streams(), 0);
  ASSERT_GE(in.find_video(), 0);
  EXPECT_EQ(in.stream(), in.find_video());
  ASSERT_NE(in.video(), nullptr);
  EXPECT_EQ(in.video()->codecpar->width, 32);
  av_decoder dec;
  int rc = -1;
  ASSERT_EQ(dec.open(in, &rc), av_decoder::opened);
  for (int i = 0; i < 7; ++i) {
    ASSERT_EQ(dec.next(in, &rc), av_decoder::picture) << "frame " << i << ": " << host_media::av_reason(rc);
    const AVFrame *f = dec.frame();
    EXPECT_EQ(f->width, 32);
    EXPECT_EQ(f->height, 24);
    EXPECT_EQ(f->data[0][0], i * 10) << "frame " << i << " in order";
    // Rows are linesize bytes apart, which may be more than the 32 visible pixels. Row 5 of frame
    // 3, for example, has to read 35.
    EXPECT_EQ(f->data[0][5 * f->linesize[0]], i * 10 + 5);
  }
  EXPECT_EQ(dec.next(in, &rc), av_decoder::end);
  EXPECT_EQ(dec.next(in, &rc), av_decoder::end) << "the end stays the end";
}

TEST(AvInput, AnInputThatCannotBeOpenedGivesFfmpegsCode) {
  av_input in;
  const int rc = in.open(media_files::temp_path("no_such_clip.mkv"));
  EXPECT_EQ(rc, AVERROR(ENOENT));
  // The failed open is told by its return code; no_context() stays false for it.
  EXPECT_FALSE(in.no_context());
  EXPECT_EQ(in.format(), nullptr);
  EXPECT_EQ(host_media::av_reason(rc), "No such file or directory");
}

TEST(AvInput, AnInputWithoutVideoHasNoVideoStream) {
  // Eight seconds of silence as 8-bit PCM in a WAV file.
  std::vector<uint8_t> wav = {'R', 'I', 'F', 'F'};
  // RIFF counts the bytes after this field: the 44-byte header less 8, plus 8000 samples.
  media_files::put32(wav, 36 + 8000);
  const std::string fmt = "WAVEfmt ";
  wav.insert(wav.end(), fmt.begin(), fmt.end());
  media_files::put32(wav, 16);
  wav.push_back(1);  // PCM
  wav.push_back(0);
  wav.push_back(1);  // mono
  wav.push_back(0);
  media_files::put32(wav, 1000);  // samples per second
  media_files::put32(wav, 1000);  // bytes per second
  wav.push_back(1);
  wav.push_back(0);
  wav.push_back(8);
  wav.push_back(0);
  const std::string data = "data";
  wav.insert(wav.end(), data.begin(), data.end());
  media_files::put32(wav, 8000);
  // Unsigned 8-bit samples have their zero level at 128.
  wav.resize(wav.size() + 8000, 128);
  const std::string path = media_files::temp_path("silence.wav");
  media_files::write_bytes(path, wav);
  av_input in;
  host_media::av_log_only(AV_LOG_QUIET);
  ASSERT_EQ(in.open(path), 0);
  ASSERT_GE(in.find_streams(), 0);
  // The file opens and its streams are found, so only the search for video may fail.
  EXPECT_LT(in.find_video(), 0);
  EXPECT_EQ(in.video(), nullptr);
}

TEST(AvInput, ADamagedVideoFailsToDecodeOrEndsEarly) {
  // The header promises 32 x 24 frames; the second frame is cut short.
  std::vector<uint8_t> bytes = media_files::y4m(32, 24, 2);
  // A frame is 6 bytes of marker and 1152 of samples. Cutting 500 leaves the first frame whole and
  // 652 sample bytes of the second.
  bytes.resize(bytes.size() - 500);
  const std::string path = media_files::temp_path("cut.y4m");
  media_files::write_bytes(path, bytes);
  av_input in;
  ASSERT_EQ(in.open(path), 0);
  ASSERT_GE(in.find_streams(), 0);
  ASSERT_GE(in.find_video(), 0);
  av_decoder dec;
  int rc = 0;
  ASSERT_EQ(dec.open(in, &rc), av_decoder::opened);
  EXPECT_EQ(dec.next(in, &rc), av_decoder::picture);
  // Either an early end or an error is accepted here, and rc is looked at only for the error.
  const av_decoder::step second = dec.next(in, &rc);
  EXPECT_NE(second, av_decoder::picture) << "half a frame is no frame";
  if (second != av_decoder::end) {
    EXPECT_LT(rc, 0) << "a failure carries FFmpeg's code";
  }
}

}  // namespace
