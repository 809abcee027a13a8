// A fake camera host for the thermal sensor library: it defines the host
// services and the ISP registration calls (exported from the test program so
// the dlopen'ed library resolves them), records every call with its
// arguments, scripts results, and records the library's pauses instead of
// sleeping. It also loads the library and finds its objects by name.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "hi_mpi_isp.h"
#include "thermal_host_services.h"
#include "tiny1_b_cfg.h"
#include "tiny1_b_ctrl.h"

namespace fake {

struct Call {
  std::string name;
  std::vector<int64_t> args;
  std::vector<uint8_t> data;  // bytes handed to the call (control data, device id)
  std::string text;           // string argument (stream format)
  bool operator==(const Call &o) const {
    return name == o.name && args == o.args && data == o.data && text == o.text;
  }
};

std::ostream &operator<<(std::ostream &os, const Call &c);

// Shorthands for expected calls.
Call control(uint8_t type, uint8_t request, uint16_t value, uint16_t index, std::vector<uint8_t> data,
             uint16_t length);
Call sleep_for(unsigned seconds);
Call gpio(int group, int pin, int level);
Call named(const std::string &name, std::vector<int64_t> args = {});

struct Host {
  std::mutex mu;
  std::vector<Call> calls;  // every call but uvc_frame_get, in order
  uint64_t frames_requested = 0;

  // Scripted results.
  std::function<int(uint64_t n)> frame_result;  // n-th uvc_frame_get (0-based); default 0
  std::map<std::string, int> result;            // by service name; default 0 (stream_start 3)
  std::map<uint16_t, int> control_result;       // uvc_control_cmd by index
  std::map<uint32_t, int> control_result_value; // uvc_control_cmd by (index << 16 | value)
  std::vector<uint8_t> control_reply;           // bytes copied into read requests
  uint32_t width = 256, height = 192;            // sensor_resolution_get
  float temperature = 36.5f;
  uint8_t device[12] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC};

  // Non-zero bytes found in buffers the library must hand over zeroed.
  int unzeroed_buffers = 0;

  // The callback table registered last, copied as the ISP does.
  ISP_SENSOR_EXP_FUNC_S registered{};
  uint32_t registered_sensor = 0;

  void reset();
  std::vector<Call> take();  // the calls so far, clearing the log
  int result_of(const std::string &name, int dflt = 0);
};

Host &host();

// The library, loaded afresh: its link state starts from the beginning.
struct Library {
  void *handle = nullptr;
  tiny1_b_sensor *sensor = nullptr;
  tiny1_b_isp_obj *isp = nullptr;
  tiny1_b_image_desc *image = nullptr;
  tiny1_b_ipipe *ipipe = nullptr;
  tiny1_b_modules_adj_map *adj = nullptr;
  tiny1_b_ctrl_table *ctrl = nullptr;
  int (*set_bus_info)(int, int) = nullptr;
  int (*defect_pixel)(int, const defect_pixel_req *) = nullptr;

  bool load(std::string *error);
  bool unload();  // true when the library really left the process
};

std::string library_path();

}  // namespace fake
