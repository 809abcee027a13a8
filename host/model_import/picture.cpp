// Calibration pictures: PNG, JPEG and BMP files decoded by FFmpeg's image
// demuxers and decoders (recognised by content), converted to packed B, G, R.
#include <string.h>

#include "host/model_import/model_import.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

namespace model_import {

namespace {

// The buffer starts zeroed, so the returned text is terminated whatever the code rc.
std::string av_reason(int rc) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(rc, buf, sizeof buf);
  return buf;
}

// Owns what FFmpeg allocates for one call, so every early return releases it. The free functions
// accept null, which lets a half-built decoder be destroyed.
struct decoder {
  AVFormatContext *fmt = nullptr;
  AVCodecContext *dec = nullptr;
  AVPacket *pkt = nullptr;
  AVFrame *pic = nullptr;
  SwsContext *sws = nullptr;
  ~decoder() {
    sws_freeContext(sws);
    av_frame_free(&pic);
    av_packet_free(&pkt);
    avcodec_free_context(&dec);
    avformat_close_input(&fmt);
  }
};

}  // namespace

// On failure returns false with the reason in *error and leaves *out untouched, since *out is
// written only after the last check.
bool read_picture(const std::string &path, picture *out, std::string *error) {
  // This level is process-wide; failures are reported through *error instead.
  av_log_set_level(AV_LOG_QUIET);
  decoder d;
  const std::string who = "calibration picture '" + path + "'";
  int rc = avformat_open_input(&d.fmt, path.c_str(), nullptr, nullptr);
  if (rc < 0) {
    *error = "cannot open " + who + ": " + av_reason(rc);
    return false;
  }
  // Substring matches are loose: "jpeg" also fits the JPEG-LS demuxer, and image2 carries many
  // formats. The codec check further down settles it.
  const char *name = d.fmt->iformat ? d.fmt->iformat->name : "";
  // Only still pictures: the image demuxers of PNG, JPEG and BMP.
  if (!strstr(name, "png") && !strstr(name, "jpeg") && !strstr(name, "bmp") && strcmp(name, "image2") != 0) {
    *error = "cannot read " + who + ": not a PNG, JPEG or BMP file";
    return false;
  }
  if ((rc = avformat_find_stream_info(d.fmt, nullptr)) < 0) {
    *error = "cannot read " + who + ": " + av_reason(rc);
    return false;
  }
  const int si = av_find_best_stream(d.fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (si < 0) {
    *error = "cannot read " + who + ": no picture in it";
    return false;
  }
  const AVCodecParameters *par = d.fmt->streams[si]->codecpar;
  // FFmpeg decodes ordinary JPEG files under the MJPEG codec id.
  if (par->codec_id != AV_CODEC_ID_PNG && par->codec_id != AV_CODEC_ID_MJPEG && par->codec_id != AV_CODEC_ID_BMP) {
    *error = "cannot read " + who + ": not a PNG, JPEG or BMP file";
    return false;
  }
  const AVCodec *codec = avcodec_find_decoder(par->codec_id);
  d.dec = codec ? avcodec_alloc_context3(codec) : nullptr;
  d.pkt = av_packet_alloc();
  d.pic = av_frame_alloc();
  if (!d.dec || !d.pkt || !d.pic) {
    *error = "cannot read " + who + ": no decoder";
    return false;
  }
  if ((rc = avcodec_parameters_to_context(d.dec, par)) < 0 || (rc = avcodec_open2(d.dec, codec, nullptr)) < 0) {
    *error = "cannot read " + who + ": " + av_reason(rc);
    return false;
  }
  bool got = false;
  bool flushed = false;
  // Asks for a frame first and feeds a packet only on EAGAIN, so usually the second pass yields
  // the picture. When reading ends, one null packet drains a frame the decoder held back; flushed
  // then keeps the loop from running on.
  while (!got) {
    rc = avcodec_receive_frame(d.dec, d.pic);
    if (rc == 0) {
      got = true;
      break;
    }
    if (rc != AVERROR(EAGAIN) || flushed) break;
    rc = av_read_frame(d.fmt, d.pkt);
    if (rc < 0) {
      avcodec_send_packet(d.dec, nullptr);
      flushed = true;
      continue;
    }
    if (d.pkt->stream_index == si) avcodec_send_packet(d.dec, d.pkt);
    // Packets of other streams must be released too, before the next read reuses pkt.
    av_packet_unref(d.pkt);
  }
  // The 16384 limit keeps a row at 49152 bytes at most and the whole picture at 805306368, both
  // within int.
  if (!got || d.pic->width <= 0 || d.pic->height <= 0 || d.pic->width > 16384 || d.pic->height > 16384) {
    *error = "cannot read " + who + ": the decoder gave no picture";
    return false;
  }
  const int w = d.pic->width, h = d.pic->height;
  // Both sizes are equal, so only the pixel format changes.
  d.sws = sws_getContext(w, h, static_cast<AVPixelFormat>(d.pic->format), w, h, AV_PIX_FMT_BGR24, SWS_POINT, nullptr,
                         nullptr, nullptr);
  if (!d.sws) {
    *error = "cannot read " + who + ": its pixel format cannot be converted";
    return false;
  }
  out->width = w;
  out->height = h;
  out->bgr.assign(static_cast<size_t>(w) * h * 3, 0);
  uint8_t *dst[4] = {out->bgr.data(), nullptr, nullptr, nullptr};
  // Rows are packed without padding: 5 pixels take 15 bytes, and pixel (x, y) starts at (y * w +
  // x) * 3. The decoder's own rows may be padded, hence its separate linesize.
  int dst_stride[4] = {w * 3, 0, 0, 0};
  sws_scale(d.sws, d.pic->data, d.pic->linesize, 0, h, dst, dst_stride);
  return true;
}

}  // namespace model_import
