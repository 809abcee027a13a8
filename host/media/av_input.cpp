/*
 * Wraps FFmpeg's demuxing and decoding in two owners whose destructors release what was opened.
 * The calls have a fixed order: open, find_streams and find_video on the input, then the decoder's
 * open, then next until it stops giving pictures. The decoder borrows the input on each call and
 * does not keep it.
 */
#include "av_input.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

namespace host_media {

std::string av_reason(int rc) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(rc, buf, sizeof buf);
  return buf;
}

void av_log_only(int level) { av_log_set_level(level); }

av_input::~av_input() {
  if (fmt_) avformat_close_input(&fmt_);
}

// The context is allocated here, not by avformat_open_input, so that the interrupt callback is
// already in place while opening blocks.
int av_input::open(const std::string &url, int (*interrupt)(void *), void *opaque) {
  fmt_ = avformat_alloc_context();
  no_context_ = fmt_ == nullptr;
  if (no_context_) return AVERROR(ENOMEM);
  fmt_->interrupt_callback.callback = interrupt;
  fmt_->interrupt_callback.opaque = opaque;
  // A failed open frees the context and sets it to null.
  return avformat_open_input(&fmt_, url.c_str(), nullptr, nullptr);
}

int av_input::find_streams() { return avformat_find_stream_info(fmt_, nullptr); }

int av_input::find_video() {
  stream_ = av_find_best_stream(fmt_, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  return stream_;
}

// The free calls accept null members, so a decoder whose open stopped halfway is released too.
av_decoder::~av_decoder() {
  av_frame_free(&pic_);
  av_packet_free(&pkt_);
  avcodec_free_context(&dec_);
}

av_decoder::open_result av_decoder::open(const av_input &in, int *rc) {
  const AVCodecParameters *par = in.video()->codecpar;
  const AVCodec *codec = avcodec_find_decoder(par->codec_id);
  if (!codec) return no_decoder;
  dec_ = avcodec_alloc_context3(codec);
  pkt_ = av_packet_alloc();
  pic_ = av_frame_alloc();
  if (!dec_ || !pkt_ || !pic_) return no_memory;
  *rc = avcodec_parameters_to_context(dec_, par);
  if (*rc >= 0) *rc = avcodec_open2(dec_, codec, nullptr);
  return *rc < 0 ? open_failed : opened;
}

av_decoder::step av_decoder::next(av_input &in, int *rc) {
  // Drops the previous picture, so pointers into it end here.
  av_frame_unref(pic_);
  while (true) {
    *rc = avcodec_receive_frame(dec_, pic_);
    if (*rc == 0) return picture;
    // EAGAIN asks for more input; once flushing there is none to give, so it also means the end.
    if (*rc == AVERROR_EOF || (*rc == AVERROR(EAGAIN) && flushing_)) return end;
    if (*rc != AVERROR(EAGAIN)) return decode_failed;
    *rc = av_read_frame(in.format(), pkt_);
    if (*rc == AVERROR_EOF) {
      flushing_ = true;
      // The null packet starts draining, and later rounds collect the pictures still held.
      avcodec_send_packet(dec_, nullptr);
      continue;
    }
    if (*rc < 0) return read_failed;
    if (pkt_->stream_index == in.stream()) {
      *rc = avcodec_send_packet(dec_, pkt_);
      av_packet_unref(pkt_);
      if (*rc < 0 && *rc != AVERROR(EAGAIN)) return decode_failed;
    } else {
      av_packet_unref(pkt_);
    }
  }
}

}  // namespace host_media
