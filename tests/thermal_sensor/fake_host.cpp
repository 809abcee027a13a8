/*
 * Plays the part of the camera, image processor, GPIO and temperature services that the thermal
 * sensor library calls, and loads that library for the tests. Its calls land in the extern "C"
 * functions, which log them in the single Host object and answer with results scripted there.
 * Frame requests are the exception: they are counted, not logged. A test resets the host, scripts
 * results, drives the library through the pointers that load fills in, then takes the log to
 * compare with calls built by the helper functions. One mutex guards the log.
 */
#include "fake_host.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ostream>

namespace fake {

std::ostream &operator<<(std::ostream &os, const Call &c) {
  os << c.name << "(";
  for (size_t i = 0; i < c.args.size(); ++i) os << (i ? ", " : "") << c.args[i];
  if (!c.text.empty()) os << ", \"" << c.text << "\"";
  if (!c.data.empty()) {
    os << ", [";
    // Without the cast to int the bytes would print as characters.
    for (size_t i = 0; i < c.data.size(); ++i) os << (i ? " " : "") << int(c.data[i]);
    os << "]";
  }
  return os << ")";
}

Call control(uint8_t type, uint8_t request, uint16_t value, uint16_t index, std::vector<uint8_t> data,
             uint16_t length) {
  // The timeout is fixed at 1000, so a call the library makes with another timeout is logged with
  // different arguments.
  return Call{"uvc_control_cmd", {type, request, value, index, length, 1000}, std::move(data), ""};
}
Call sleep_for(unsigned seconds) { return Call{"sleep", {seconds}, {}, ""}; }
Call gpio(int group, int pin, int level) { return Call{"platform_gpio_set", {group, pin, level}, {}, ""}; }
Call named(const std::string &name, std::vector<int64_t> args) { return Call{name, std::move(args), {}, ""}; }

// Puts back the defaults and drops the log and all scripted results, but leaves `device` as it
// was.
void Host::reset() {
  std::lock_guard<std::mutex> l(mu);
  calls.clear();
  frames_requested = 0;
  frame_result = nullptr;
  result.clear();
  control_result.clear();
  control_result_value.clear();
  control_reply.clear();
  width = 256;
  height = 192;
  temperature = 36.5f;
  unzeroed_buffers = 0;
  registered = ISP_SENSOR_EXP_FUNC_S{};
  registered_sensor = 0;
}

// Swapping under the lock empties the log in the same step, so the next take returns only calls
// recorded after this one.
std::vector<Call> Host::take() {
  std::lock_guard<std::mutex> l(mu);
  std::vector<Call> out;
  out.swap(calls);
  return out;
}

// Takes no lock itself: record calls it with `mu` held, and locking the same std::mutex again
// would deadlock.
int Host::result_of(const std::string &name, int dflt) {
  auto it = result.find(name);
  return it == result.end() ? dflt : it->second;
}

// Created on first use, so the C functions and the tests share one object whichever gets here
// first.
Host &host() {
  static Host h;
  return h;
}

namespace {

int record(Call c, int dflt = 0) {
  Host &h = host();
  std::lock_guard<std::mutex> l(h.mu);
  // The result must be looked up before the push, which moves the call and its name away.
  int r = h.result_of(c.name, dflt);
  h.calls.push_back(std::move(c));
  return r;
}

bool all_zero(const void *p, size_t n) {
  const uint8_t *b = static_cast<const uint8_t *>(p);
  return std::all_of(b, b + n, [](uint8_t v) { return v == 0; });
}

}  // namespace

std::string library_path() { return THERMAL_SENSOR_LIB; }

// `error` must be empty on entry, because success is judged by it still being empty at the end.
// RTLD_NOW resolves the library's functions at once, so a missing host service fails here and not
// in the middle of a test.
bool Library::load(std::string *error) {
  handle = dlopen(THERMAL_SENSOR_LIB, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    *error = dlerror();
    return false;
  }
  auto find = [&](const char *name) {
    void *p = dlsym(handle, name);
    // Names are collected rather than stopping at the first, so one run reports every missing
    // symbol.
    if (!p) *error += std::string("missing ") + name + "; ";
    return p;
  };
  sensor = static_cast<tiny1_b_sensor *>(find("gst_sensor"));
  isp = static_cast<tiny1_b_isp_obj *>(find("stSnsTiny1_bObj"));
  image = static_cast<tiny1_b_image_desc *>(find("gstTiny1_b"));
  ipipe = static_cast<tiny1_b_ipipe *>(find("gst_tiny1_b_ipipe"));
  adj = static_cast<tiny1_b_modules_adj_map *>(find("gst_tiny1_b_modules_adj_map"));
  ctrl = static_cast<tiny1_b_ctrl_table *>(find("gst_tiny1_b_ctrl"));
  set_bus_info = reinterpret_cast<int (*)(int, int)>(find("tiny1_b_set_bus_info"));
  defect_pixel = reinterpret_cast<int (*)(int, const defect_pixel_req *)>(find("thermal_defect_pixel_process"));
  return error->empty();
}

// Returns true only if the library has really left the process. Pointers obtained by load are
// invalid afterwards.
bool Library::unload() {
  if (!handle) return true;
  dlclose(handle);
  handle = nullptr;
  // RTLD_NOLOAD yields a handle only if the library is still resident. That handle adds a
  // reference, which has to be closed again.
  void *again = dlopen(THERMAL_SENSOR_LIB, RTLD_NOW | RTLD_NOLOAD);
  if (again) {
    dlclose(again);
    return false;
  }
  return true;
}

}  // namespace fake

using fake::Call;
using fake::host;

// ---- The host's services, as the library finds them in the process. ----

extern "C" {

// Every pause of the library ends up here: recorded, never slept.
unsigned int sleep(unsigned int seconds) {
  fake::record(fake::sleep_for(seconds));
  // Zero is what the real sleep returns when the full time has passed.
  return 0;
}

int uvc_camera_init(uvc_init_param *param) {
  if (!fake::all_zero(param, sizeof(*param))) ++host().unzeroed_buffers;
  return fake::record(fake::named("uvc_camera_init"));
}

int uvc_camera_list(uvc_device_list *list) {
  if (!fake::all_zero(list, sizeof(*list))) ++host().unzeroed_buffers;
  std::memcpy(list->astDevice[0].au8Id, host().device, sizeof(host().device));
  // The second entry gets a distinct pattern, so opening the wrong device shows in the id bytes
  // that uvc_camera_open records.
  std::memset(list->astDevice[1].au8Id, 0xEE, sizeof(list->astDevice[1].au8Id));
  return fake::record(fake::named("uvc_camera_list"));
}

int uvc_camera_open(uvc_device dev) {
  Call c = fake::named("uvc_camera_open");
  c.data.assign(dev.au8Id, dev.au8Id + sizeof(dev.au8Id));
  return fake::record(c);
}

int uvc_camera_stream_start(uvc_device dev, const char *format, int width, int height, int frame_bytes,
                            int fps, int period_ms, int flags) {
  Call c = fake::named("uvc_camera_stream_start", {width, height, frame_bytes, fps, period_ms, flags});
  c.data.assign(dev.au8Id, dev.au8Id + sizeof(dev.au8Id));
  c.text = format;
  // Returns 3 unless a test scripts another result, unlike the other recorded calls, which default
  // to 0.
  return fake::record(c, 3);
}

int uvc_camera_stream_close(void) { return fake::record(fake::named("uvc_camera_stream_close")); }
int uvc_camera_close(void) { return fake::record(fake::named("uvc_camera_close")); }
int uvc_camera_release(void) { return fake::record(fake::named("uvc_camera_release")); }

int uvc_frame_get(void *frame) {
  fake::Host &h = host();
  std::function<int(uint64_t)> f;
  uint64_t n;
  {
    std::lock_guard<std::mutex> l(h.mu);
    n = h.frames_requested++;
    // The callback is copied under the lock but run outside it, so it may block or call into the
    // host without deadlock.
    f = h.frame_result;
  }
  // Marks the frame with its request number, counted from 0 and cut to 8 bits: request 256 is
  // marked 0 again.
  if (frame) static_cast<uint8_t *>(frame)[0] = static_cast<uint8_t>(n);
  return f ? f(n) : 0;
}

int uvc_control_cmd(uint8_t request_type, uint8_t request, uint16_t value, uint16_t index, uint8_t *data,
                    uint16_t length, uint32_t timeout_ms) {
  fake::Host &h = host();
  std::lock_guard<std::mutex> l(h.mu);
  Call c{"uvc_control_cmd", {request_type, request, value, index, length, timeout_ms}, {}, ""};
  // Bit 7 of a USB request type means device to host, so this is a read and `data` is an output
  // buffer.
  if (request_type & 0x80) {
    if (!fake::all_zero(data, length)) ++h.unzeroed_buffers;
    // A read: reply with the next bytes of the scripted reply.
    for (uint16_t i = 0; i < length && !h.control_reply.empty(); ++i) {
      data[i] = h.control_reply.front();
      h.control_reply.erase(h.control_reply.begin());
    }
  } else if (data) {
    c.data.assign(data, data + length);
  }
  // Pushed directly because `mu` is already held and record would lock it again.
  h.calls.push_back(c);
  // A result for this exact index and value wins over one for the index alone. Index 2 with value
  // 5 has the key 0x20005.
  auto v = h.control_result_value.find(uint32_t(index) << 16 | value);
  if (v != h.control_result_value.end()) return v->second;
  auto it = h.control_result.find(index);
  return it == h.control_result.end() ? 0 : it->second;
}

int ir_isp_set_brightness(int pipe, uint8_t value) {
  return fake::record(fake::named("ir_isp_set_brightness", {pipe, value}));
}
int ir_isp_set_contrast(int pipe, uint8_t value) {
  return fake::record(fake::named("ir_isp_set_contrast", {pipe, value}));
}
int ir_isp_set_sharpness(int pipe, uint8_t value) {
  return fake::record(fake::named("ir_isp_set_sharpness", {pipe, value}));
}
int ir_isp_set_2d_nr(int pipe, uint8_t value) { return fake::record(fake::named("ir_isp_set_2d_nr", {pipe, value})); }

int platform_gpio_set(int group, int pin, int level) { return fake::record(fake::gpio(group, pin, level)); }

// The temperature is written even when a failing result is scripted; sensor_resolution_get treats
// its sizes the same way.
int platform_tmp116_get(float *celsius, int i2c_addr) {
  *celsius = host().temperature;
  return fake::record(fake::named("platform_tmp116_get", {i2c_addr}));
}

int sensor_resolution_get(int pipe, uint32_t *width, uint32_t *height) {
  *width = host().width;
  *height = host().height;
  return fake::record(fake::named("sensor_resolution_get", {pipe}));
}

HI_S32 HI_MPI_ISP_SensorRegCallBack(VI_PIPE ViPipe, ISP_SNS_ATTR_INFO_S *pstSnsAttrInfo,
                                    ISP_SENSOR_EXP_FUNC_S *pstRegister) {
  {
    // The inner scope must release the lock before record takes it. The function table is copied,
    // so tests can call through it later.
    std::lock_guard<std::mutex> l(host().mu);
    host().registered = *pstRegister;
    host().registered_sensor = pstSnsAttrInfo->eSensorId;
  }
  return fake::record(fake::named("HI_MPI_ISP_SensorRegCallBack", {ViPipe, pstSnsAttrInfo->eSensorId}));
}

// Only logs the call; the table saved at registration stays in place until reset.
HI_S32 HI_MPI_ISP_SensorUnRegCallBack(VI_PIPE ViPipe, SENSOR_ID SensorId) {
  return fake::record(fake::named("HI_MPI_ISP_SensorUnRegCallBack", {ViPipe, SensorId}));
}

}  // extern "C"
