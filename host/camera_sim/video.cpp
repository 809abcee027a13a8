#include "video.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "host/output_file/output_file.h"

#include "av_input.h"
#include "output.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace camera_sim {

namespace {

using host_media::av_reason;

// FFmpeg logs to stderr through its own logger; only errors are of use here.
void quiet_ffmpeg() { host_media::av_log_only(AV_LOG_ERROR); }

// Blocking reads and connects of a stream ask this between steps: SIGINT or
// SIGTERM ends them (a live stream otherwise waits for its next packet).
int interrupted(void *) { return stop_signal() != 0; }

// The file's best video stream, opened; throws with the program's messages.
void open_input(host_media::av_input &in, const std::string &file) {
  quiet_ffmpeg();
  // Standard input through FFmpeg's pipe protocol (which leaves it open),
  // its format found by a probe.
  int rc = in.open(file == "-" ? "pipe:0" : file, interrupted);
  if (in.no_context()) throw std::runtime_error("out of memory opening '" + file + "'");
  if (rc < 0 && stop_signal()) throw stopped_early();
  if (rc < 0) throw std::runtime_error("cannot open video '" + file + "': " + av_reason(rc));
  if ((rc = in.find_streams()) < 0 && stop_signal()) throw stopped_early();
  if (rc < 0)
    throw std::runtime_error("cannot read video '" + file + "': " + av_reason(rc));
  if (in.find_video() < 0)
    throw std::runtime_error("'" + file + "' holds no video stream (nor is it a BMP, PNG or JPEG file)");
}

class video_frames : public frame_source {
 public:
  explicit video_frames(const std::string &file) : file_(file) {
    open_input(in_, file);
    AVStream *st = in_.video();
    int rc = 0;
    switch (dec_.open(in_, &rc)) {
      case host_media::av_decoder::opened: break;
      case host_media::av_decoder::no_decoder: throw std::runtime_error("no decoder for the video in '" + file + "'");
      case host_media::av_decoder::no_memory: throw std::runtime_error("out of memory opening '" + file + "'");
      case host_media::av_decoder::open_failed:
        throw std::runtime_error("cannot decode the video in '" + file + "': " + av_reason(rc));
    }
    count_ = st->nb_frames > 0 ? static_cast<size_t>(st->nb_frames) : 0;
    const AVRational r = st->avg_frame_rate.num ? st->avg_frame_rate : st->r_frame_rate;
    fps_ = r.den ? av_q2d(r) : 0;
    // The length the file declares for its video, where it gives no frame
    // count: the stream's own, or the file's when the video is all it holds.
    time_base_ = av_q2d(st->time_base);
    start_ = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
    if (st->duration != AV_NOPTS_VALUE && st->duration > 0)
      declared_seconds_ = static_cast<double>(st->duration) * time_base_;
    else if (in_.format()->nb_streams == 1 && in_.format()->duration != AV_NOPTS_VALUE && in_.format()->duration > 0)
      declared_seconds_ = static_cast<double>(in_.format()->duration) / AV_TIME_BASE;
  }
  ~video_frames() override { sws_freeContext(sws_); }
  bool next(hisi_image &frame, std::string &name) override {
    int rc = 0;
    switch (dec_.next(in_, &rc)) {
      case host_media::av_decoder::picture:
        pic_ = dec_.frame();
        frame_ts_ = pic_->best_effort_timestamp;
        if (frame_ts_ != AV_NOPTS_VALUE) last_ts_ = frame_ts_;
        convert(frame);
        name = file_ + "#" + std::to_string(index_++);
        return true;
      case host_media::av_decoder::end: return at_end();
      case host_media::av_decoder::read_failed:
        if (stop_signal()) return false;  // interrupted: the frames so far are the run
        throw std::runtime_error("cannot read '" + file_ + "': " + av_reason(rc));
      case host_media::av_decoder::decode_failed: break;
    }
    throw std::runtime_error("cannot decode '" + file_ + "': " + av_reason(rc));
  }
  size_t count() const override { return count_; }
  double fps() const override { return fps_; }
  double time() const override {
    return frame_ts_ != AV_NOPTS_VALUE ? std::max(0.0, static_cast<double>(frame_ts_ - start_) * time_base_) : -1;
  }

 private:
  // The end of the stream: a video of which no frame decodes, or more than
  // two frames short of what the container declares (a file cut short), is
  // an error. The two frames allow for frames a container counts but has
  // its reader drop (an edit list's leading frames).
  bool at_end() {
    if (index_ == 0) throw std::runtime_error("video '" + file_ + "': no frame decodes (an empty or damaged file?)");
    if (count_ > 0 && index_ + 2 < count_)
      throw std::runtime_error("video '" + file_ + "' ends early: " + std::to_string(index_) + " of the " +
                               std::to_string(count_) + " frames it declares decode (a truncated file?)");
    // Without a count, the last frame's end is held against the declared
    // length, two frame intervals allowed.
    if (count_ == 0 && declared_seconds_ > 0 && fps_ > 0 && last_ts_ != AV_NOPTS_VALUE) {
      const double interval = 1.0 / fps_;
      const double end = static_cast<double>(last_ts_ - start_) * time_base_ + interval;
      if (end < declared_seconds_ - 2 * interval) {
        char buf[160];
        std::snprintf(buf, sizeof buf, " ends early: its %zu frames end at %.2f s of the %.2f s it declares", index_,
                      end, declared_seconds_);
        throw std::runtime_error("video '" + file_ + "'" + buf + " (a truncated file?)");
      }
    }
    return false;
  }

  // The decoded picture as YVU420SP (NV21: luma, then V, U pairs), even
  // width and height (an odd last column or row is dropped), rows aligned to
  // 16 bytes, in one chip-memory block.
  void convert(hisi_image &frame) {
    const int w = pic_->width & ~1, h = pic_->height & ~1;
    if (w <= 0 || h <= 0) throw std::runtime_error("'" + file_ + "' holds a frame too small to analyse");
    const uint32_t stride = (static_cast<uint32_t>(w) + 15) & ~15u;
    const uint32_t need = stride * static_cast<uint32_t>(h) * 3 / 2;
    if (buf_.size() < need) buf_ = zelk_host::chip_memory::allocate(need, zelk_host::chip_memory::cached);
    sws_ = sws_getCachedContext(sws_, pic_->width, pic_->height, static_cast<AVPixelFormat>(pic_->format), w, h,
                                AV_PIX_FMT_NV21, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!sws_) throw std::runtime_error("cannot convert the frames of '" + file_ + "'");
    uint8_t *dst[4] = {buf_.data(), buf_.data() + static_cast<size_t>(stride) * h, nullptr, nullptr};
    int dst_stride[4] = {static_cast<int>(stride), static_cast<int>(stride), 0, 0};
    // Only the top w x h of the source is taken when it has an odd size.
    sws_scale(sws_, pic_->data, pic_->linesize, 0, pic_->height, dst, dst_stride);
    buf_.flush();
    frame = image_over(buf_, IMG_YVU420SP, w, h, stride);
  }

  std::string file_;
  host_media::av_input in_;
  host_media::av_decoder dec_;
  const AVFrame *pic_ = nullptr;  // the picture being converted (the decoder's)
  SwsContext *sws_ = nullptr;
  zelk_host::chip_memory buf_;
  size_t count_ = 0, index_ = 0;
  double fps_ = 0;
  double time_base_ = 0, declared_seconds_ = 0;
  int64_t start_ = 0, last_ts_ = AV_NOPTS_VALUE, frame_ts_ = AV_NOPTS_VALUE;
};

}  // namespace

std::unique_ptr<frame_source> open_video_frames(const std::string &file) {
  return std::make_unique<video_frames>(file);
}

size_t video_frame_count(const std::string &file) {
  host_media::av_input in;
  open_input(in, file);
  const int64_t n = in.video()->nb_frames;
  return n > 0 ? static_cast<size_t>(n) : 0;
}

namespace {

// Where the encoder writes: a regular (or missing) file is written as a new
// file beside it and put in place once the trailer is written, so a failed
// or cut run never leaves half a video over it; a device, pipe or link is
// written where it is.
std::string video_write_path(const std::string &file) {
  struct stat st;
  if (lstat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return file;
  return file + ".part-" + std::to_string(getpid());
}

}  // namespace

bool video_output_usable(const std::string &file, std::string &error) {
  if (!host_output::check_writable(file, error)) return false;
  quiet_ffmpeg();
  const AVOutputFormat *f = av_guess_format(nullptr, file.c_str(), nullptr);
  if (!f || f->video_codec == AV_CODEC_ID_NONE) {
    error = "cannot write video '" + file + "': no container for this file name (try .mp4, .mkv or .avi)";
    return false;
  }
  return true;
}

struct video_writer::state {
  std::string file, write_path;
  AVFormatContext *fmt = nullptr;
  AVCodecContext *enc = nullptr;
  AVStream *st = nullptr;
  AVFrame *pic = nullptr;
  AVPacket *pkt = nullptr;
  SwsContext *sws = nullptr;
  int width = 0, height = 0, src_width = 0;
  int64_t pts = 0;
  bool header = false, finished = false;

  ~state() {
    if (fmt && fmt->pb) avio_closep(&fmt->pb);
    if (!finished && !write_path.empty() && write_path != file) unlink(write_path.c_str());
    sws_freeContext(sws);
    av_frame_free(&pic);
    av_packet_free(&pkt);
    avcodec_free_context(&enc);
    if (fmt) {
      if (fmt->pb) avio_closep(&fmt->pb);
      avformat_free_context(fmt);
    }
  }
  void fail(const std::string &what, int rc) {
    throw std::runtime_error("cannot write video '" + file + "': " + what + (rc ? ": " + av_reason(rc) : ""));
  }
  void drain(AVFrame *f) {
    int rc = avcodec_send_frame(enc, f);
    if (rc < 0 && rc != AVERROR_EOF) fail("encoder", rc);
    while ((rc = avcodec_receive_packet(enc, pkt)) == 0) {
      if (pkt->duration == 0) pkt->duration = 1;  // one frame: the container's length counts the last one
      av_packet_rescale_ts(pkt, enc->time_base, st->time_base);
      pkt->stream_index = st->index;
      rc = av_interleaved_write_frame(fmt, pkt);
      if (rc < 0) fail("write", rc);
    }
    if (rc != AVERROR(EAGAIN) && rc != AVERROR_EOF) fail("encoder", rc);
    if (fmt->pb && fmt->pb->error) fail("write", fmt->pb->error);
  }
};

video_writer::video_writer(const std::string &file, int width, int height, double fps) : s_(new state) {
  quiet_ffmpeg();
  state &s = *s_;
  s.file = file;
  s.src_width = width;
  s.width = width & ~1;
  s.height = height & ~1;
  int rc = avformat_alloc_output_context2(&s.fmt, nullptr, nullptr, file.c_str());
  if (rc < 0 || !s.fmt) s.fail("no container for this file name (try .mp4, .mkv or .avi)", rc);
  const AVCodec *codec = avcodec_find_encoder(s.fmt->oformat->video_codec);
  if (codec && std::strcmp(codec->name, "libx264") != 0 && s.fmt->oformat->video_codec == AV_CODEC_ID_H264)
    codec = nullptr;
  if (!codec) codec = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
  if (!codec) s.fail("no video encoder", 0);
  s.st = avformat_new_stream(s.fmt, nullptr);
  s.enc = avcodec_alloc_context3(codec);
  s.pic = av_frame_alloc();
  s.pkt = av_packet_alloc();
  if (!s.st || !s.enc || !s.pic || !s.pkt) s.fail("out of memory", 0);
  const int rate = fps > 0 ? static_cast<int>(fps * 1000 + 0.5) : 25000;
  s.enc->width = s.width;
  s.enc->height = s.height;
  s.enc->time_base = AVRational{1000, rate};
  s.enc->framerate = AVRational{rate, 1000};
  s.enc->pix_fmt = AV_PIX_FMT_YUV420P;
  s.enc->gop_size = 25;
  s.enc->max_b_frames = 0;  // frames stored in order: every frame decodes back, in any player
  if (codec->id == AV_CODEC_ID_MPEG4) s.enc->bit_rate = 4000000;
  if (s.fmt->oformat->flags & AVFMT_GLOBALHEADER) s.enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if ((rc = avcodec_open2(s.enc, codec, nullptr)) < 0) s.fail("encoder", rc);
  if ((rc = avcodec_parameters_from_context(s.st->codecpar, s.enc)) < 0) s.fail("encoder", rc);
  s.st->time_base = s.enc->time_base;
  s.write_path = video_write_path(file);
  if ((rc = avio_open(&s.fmt->pb, s.write_path.c_str(), AVIO_FLAG_WRITE)) < 0) s.fail("open", rc);
  if ((rc = avformat_write_header(s.fmt, nullptr)) < 0) s.fail("header", rc);
  s.header = true;
  s.pic->format = AV_PIX_FMT_YUV420P;
  s.pic->width = s.width;
  s.pic->height = s.height;
  if ((rc = av_frame_get_buffer(s.pic, 0)) < 0) s.fail("out of memory", rc);
  s.sws = sws_getContext(s.width, s.height, AV_PIX_FMT_BGR24, s.width, s.height, AV_PIX_FMT_YUV420P, SWS_BILINEAR,
                         nullptr, nullptr, nullptr);
  if (!s.sws) s.fail("colour conversion", 0);
}

// Defined here because `state` is a complete type only in this file.
video_writer::~video_writer() = default;

void video_writer::write(const uint8_t *bgr) {
  state &s = *s_;
  // The encoder may still hold a reference to the previous picture; this gives the frame a buffer
  // of its own before the pixels are overwritten.
  int rc = av_frame_make_writable(s.pic);
  if (rc < 0) s.fail("out of memory", rc);
  // Rows of the original (possibly odd) width; only the even part is taken.
  const uint8_t *src[4] = {bgr, nullptr, nullptr, nullptr};
  // Rows are packed at three bytes a pixel in the full source width: 641 pixels give 1923 bytes.
  // Using the even width here would skew the picture.
  int stride[4] = {s.src_width * 3, 0, 0, 0};
  sws_scale(s.sws, src, stride, 0, s.height, s.pic->data, s.pic->linesize);
  s.pic->pts = s.pts++;
  s.drain(s.pic);
}

void video_writer::finish() {
  state &s = *s_;
  if (s.finished) return;
  s.drain(nullptr);
  int rc = av_write_trailer(s.fmt);
  if (rc < 0) s.fail("trailer", rc);
  if (s.fmt->pb->error) s.fail("write", s.fmt->pb->error);
  rc = avio_closep(&s.fmt->pb);
  if (rc < 0) s.fail("close", rc);
  if (s.write_path != s.file && rename(s.write_path.c_str(), s.file.c_str()) != 0)
    s.fail(std::string("rename: ") + std::strerror(errno), 0);
  s.finished = true;
}

}  // namespace camera_sim
