/* The detection library's calling order, in C.
 *
 *   fp_detect_example MODEL_DIR [FRAMES]
 *
 * Initialises the library with the directory holding "face_detect.bin" and
 * "obj_detect.bin", starts one channel, sets one rule area over the whole
 * picture and one mask, feeds FRAMES grey frames (640 x 480) from chip memory,
 * reads and releases the result list and the track list after each, then
 * stops the channel and uninitialises. Prints one line per frame. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "hi_mpi_sys.h"
#include "zelk_fp_detect.h"

#define W 640
#define H 480

static int check(const char *what, int ret) {
  if (ret != FP_OK) fprintf(stderr, "%s failed: %d\n", what, ret);
  return ret;
}

int main(int argc, char **argv) {
  const char *model_dir = argc > 1 ? argv[1] : ".";
  int frames = argc > 2 ? atoi(argv[2]) : 3;
  fp_version ver;
  fp_rule rule;
  int ch = -1, i, status = 1;
  HI_U64 phys = 0;
  void *virt = NULL;

  if (check("get_version", zelk_fp_detect_get_version(&ver))) return 1;
  printf("%s %s\n", ver.tag, ver.version);
  if (check("init", zelk_fp_detect_init(model_dir))) return 1;
  if (check("start", zelk_fp_detect_start(&ch))) goto out_uninit;

  /* Area 0: the whole picture, persons and faces, given in thousandths. */
  memset(&rule, 0, sizeof rule);
  rule.point_count = 4;
  rule.points[0].x.numerator = 0;    rule.points[0].y.numerator = 0;
  rule.points[1].x.numerator = 1000; rule.points[1].y.numerator = 0;
  rule.points[2].x.numerator = 1000; rule.points[2].y.numerator = 1000;
  rule.points[3].x.numerator = 0;    rule.points[3].y.numerator = 1000;
  for (i = 0; i < 4; i++) rule.points[i].x.denominator = rule.points[i].y.denominator = 1000;
  rule.sensitivity = 2;
  rule.object_types = OBJ_PERSON | OBJ_FACE;
  rule.max_width.numerator = rule.max_width.denominator = 1;
  rule.max_height.numerator = rule.max_height.denominator = 1;
  if (check("set_object_detect", zelk_fp_detect_set_object_detect(ch, 0, &rule))) goto out_stop;

  /* A frame lives in chip memory; the camera's video pipeline provides it. */
  if (HI_MPI_SYS_MmzAlloc(&phys, &virt, NULL, NULL, W * H) != 0) goto out_stop;
  memset(virt, 90, W * H);

  for (i = 0; i < frames; i++) {
    hisi_image frame;
    fp_result *results = NULL;
    fp_track *tracks = NULL;
    int nres = 0, ntrk = 0;
    memset(&frame, 0, sizeof frame);
    frame.type = IMG_GRAY;
    frame.width = W;
    frame.height = H;
    frame.phys[0] = (uint32_t)phys;
    frame.virt[0] = (uint8_t *)virt;
    frame.stride[0] = W;
    if (check("set_frame", zelk_fp_detect_set_frame(ch, frame))) goto out_free;
    if (check("get_result_list", zelk_fp_detect_get_result_list(ch, &results, &nres))) goto out_free;
    zelk_fp_detect_release_result_list(ch, results);
    if (check("get_track_list", zelk_fp_detect_get_track_list(ch, &tracks, &ntrk))) goto out_free;
    zelk_fp_detect_release_track_list(ch, tracks);
    printf("frame %d: %d events, %d tracks\n", i, nres, ntrk);
  }
  status = 0;

out_free:
  HI_MPI_SYS_MmzFree(phys, virt);
out_stop:
  zelk_fp_detect_stop(ch);
out_uninit:
  zelk_fp_detect_uninit();
  return status;
}
