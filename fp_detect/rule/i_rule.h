// The rule engine: decides which tracks of a cycle the channel reports. Up
// to four areas (polygons with a type filter, a score sensitivity, size
// limits and two options) and up to four mask polygons; every track of a
// wanted type, confident enough, of the right size, not masked and whose
// reference point lies inside an area yields an object event, a face event
// or both.
//
// Use by a channel: construct, init(), set_ch_rule(area, record or NULL),
// rule_count(); before every cycle set `masks`, then process(). When
// rule_count() drops to 0: uninit() and destroy.
#ifndef ZELK_I_RULE_H
#define ZELK_I_RULE_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "fp_detect/face_person_match.h"
#include "fp_detect/include/zelk_fp_detect.h"
#include "fp_detect/object_tracker.h"

namespace ZELK_NS {

#pragma pack(push, 4)
// One event (76 bytes). The first 68 bytes have the layout of fp_result with
// coordinates in reference pixels and denominators ref_width (x, w) and
// ref_height (y, h); the channel copies them into its result nodes.
struct rule_event {
  uint32_t type;  // OBJ_FACE for a face event; else the track's type bits without OBJ_FACE
  fp_rect rect;
  union {
    fp_object_event object;
    fp_face_event face;
  } u;
  uint8_t spare[4];
};
#pragma pack(pop)

static_assert(sizeof(rule_event) == 76, "rule_event is 76 bytes");
static_assert(offsetof(rule_event, u) == 20, "rule_event payload at 20");
// The bytes of an event that a result node takes over.
const size_t RULE_EVENT_COPY_BYTES = 68;

// Winding-number test with integer vertices taken from the numerators;
// points on an edge or a vertex count as inside. n <= 2 is never inside.
bool point_in_polygon(int32_t x, int32_t y, const cordi *vertices, int32_t n);

// Score threshold (confidence x 4096) of a sensitivity 0..4.
int32_t rule_score_threshold(int32_t sensitivity);

// Converts n vertices to pixels of a W x H reference, in place; a vertex
// whose denominator is below 1 prints a warning and becomes 0, one beyond
// the 16-bit range is held at its limit.
void trans_cordinator(cordi *points, int32_t n, int32_t width, int32_t height);

class i_rule {
 public:
  i_rule();
  virtual ~i_rule();

  virtual int init();
  virtual int uninit();
  virtual int rule_count();
  // One cycle: converts the areas to the reference image's size when it
  // changed, then appends the events of `tracks`. Always 0.
  virtual int process(const std::vector<detection_record> *cycle_objects, const std::vector<track> &tracks,
                      const hisi_image &reference, std::vector<rule_event> &events);
  // Sets area `area` (0..3) from `record`, or clears it for NULL.
  virtual int set_ch_rule(int32_t area, const fp_rule *record);

  virtual int on_init() = 0;
  virtual int on_uninit() = 0;
  virtual int set_rule(int32_t area, const fp_rule *record) = 0;
  // Converts area `which` (0..3), or all four when negative, to the reference size.
  virtual int translate(int32_t which) = 0;
  virtual int check_areas(const std::vector<track> &tracks, std::vector<rule_event> &events) = 0;

  int32_t ref_width;
  int32_t ref_height;
  int32_t area_count;
  float speed_threshold;
  // The current cycle's objects; borrowed during process().
  const std::vector<detection_record> *objects;
};

class rule_object : public i_rule {
 public:
  rule_object();
  ~rule_object();

  int on_init();
  int on_uninit();
  int set_rule(int32_t area, const fp_rule *record);
  int translate(int32_t which);
  int check_areas(const std::vector<track> &tracks, std::vector<rule_event> &events);

  // True when all four corners of the box lie inside one set mask.
  bool masked(const track_box &box) const;

  fp_rule areas[FP_MAX_AREAS];  // as set, coordinates converted; point_count 0 = unused
  const fp_mask *masks;         // the channel's FP_MAX_MASKS mask slots; not owned

 private:
  std::vector<uint8_t> masked_flags;  // per track of the current cycle, reused
};

// A channel's rule object is made with the first area and destroyed with
// the last. NULL when memory is short.
rule_object *create_rule_object();
void destroy_rule_object(rule_object *rule);

}  // namespace ZELK_NS

#endif
