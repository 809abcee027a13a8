// FFmpeg's demuxers and decoders set up once for the host programs: a file,
// URL or pipe opened with its best video stream, and that stream's decoder
// giving one picture after another. The calls return FFmpeg's codes; each
// program words its own messages (av_reason gives FFmpeg's text for a code).
#pragma once

#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace host_media {

// FFmpeg's text for an error code.
std::string av_reason(int rc);

// FFmpeg logs to standard error through its own logger: only messages at
// `level` (AV_LOG_ERROR, AV_LOG_QUIET, ...) and above are printed.
void av_log_only(int level);

// A demuxed input. Steps one by one, so that a program can check between
// them (the container found, an interruption).
class av_input {
 public:
  av_input() = default;
  ~av_input();
  av_input(const av_input &) = delete;
  av_input &operator=(const av_input &) = delete;

  // Opens `url` ("pipe:0" for standard input); `interrupt`, when given, is
  // asked between blocking steps and ends them by returning non-zero.
  // FFmpeg's code (negative) or 0; AVERROR(ENOMEM) with no_context() true
  // when not even the demuxer's context could be had.
  int open(const std::string &url, int (*interrupt)(void *) = nullptr, void *opaque = nullptr);
  bool no_context() const { return no_context_; }
  // Reads enough of the input to know its streams.
  int find_streams();
  // The best video stream's index (also kept), or a negative code.
  int find_video();

  AVFormatContext *format() const { return fmt_; }
  int stream() const { return stream_; }
  AVStream *video() const { return stream_ >= 0 ? fmt_->streams[stream_] : nullptr; }

 private:
  AVFormatContext *fmt_ = nullptr;
  int stream_ = -1;
  bool no_context_ = false;
};

// The decoder of an input's video stream.
class av_decoder {
 public:
  enum open_result { opened, no_decoder, no_memory, open_failed };
  // What `next` found.
  enum step { picture, end, read_failed, decode_failed };

  av_decoder() = default;
  ~av_decoder();
  av_decoder(const av_decoder &) = delete;
  av_decoder &operator=(const av_decoder &) = delete;

  // Sets up the decoder of `in`'s video stream (find_video first); `rc`
  // gets FFmpeg's code of an open_failed.
  open_result open(const av_input &in, int *rc);
  // The next decoded picture of the stream (in frame(), until the next
  // call), the end of the stream, or the code of a failed read or decode in
  // `rc`. At the end of the input the decoder is drained of what it holds.
  step next(av_input &in, int *rc);
  AVFrame *frame() const { return pic_; }
  AVCodecContext *context() const { return dec_; }

 private:
  AVCodecContext *dec_ = nullptr;
  AVPacket *pkt_ = nullptr;
  AVFrame *pic_ = nullptr;
  bool flushing_ = false;
};

}  // namespace host_media
