/* The public header used from C: every exported function once, in the
 * documented calling order. Exit status 0 when every call answers as the
 * library documents. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "hi_mpi_sys.h"
#include "zelk_fp_detect.h"

/* Takes one channel through its whole life from plain C: version, a refused start, init, start, a
   rule, a mask, one frame, both lists, stop and uninit. Each answer goes through expect(), which
   counts a mismatch and carries on, so one run reports them all and main() turns the count into
   the exit status. The order is part of the check: the same call gives another code before init or
   after stop. */
static int failures = 0;

static void expect(int got, int want, const char *what) {
  if (got != want) {
    fprintf(stderr, "%s: got %d, want %d\n", what, got, want);
    ++failures;
  }
}

int main(int argc, char **argv) {
  fp_version ver;
  fp_rule rule;
  fp_mask mask;
  /* Both pointers start out non-null, so the later test for NULL proves that get_result_list
     stored it. */
  fp_result *results = (fp_result *)&ver;
  fp_track *tracks = (fp_track *)&ver;
  fp_track_info info;
  hisi_image frame;
  int ch = -1;
  int count = -1;
  /* Frames lie in chip memory, where the image engine reads them. */
  HI_U64 phys = 0;
  void *virt = NULL;
  uint8_t *pixels;
  /* Status 2 means there was no chip memory for the frame; 1 is kept for wrong answers. The block
     holds 320 * 240 = 76800 luma bytes and 38400 chroma bytes. */
  if (HI_MPI_SYS_MmzAlloc(&phys, &virt, NULL, NULL, 320 * 240 * 3 / 2) != 0) return 2;
  pixels = (uint8_t *)virt;
  memset(pixels, 0, 320 * 240 * 3 / 2);

  expect(zelk_fp_detect_get_version(&ver), FP_OK, "get_version");
  expect(strcmp(ver.tag, "zelk") == 0 && strcmp(ver.version, "v1.0.0") == 0, 1, "version text");
  expect(zelk_fp_detect_start(&ch), FP_ERR_NOT_INIT, "start before init");
  expect(zelk_fp_detect_init(argc > 1 ? argv[1] : "models"), FP_OK, "init");
  expect(zelk_fp_detect_start(&ch), FP_OK, "start");
  expect(ch, 0, "first channel number");

  memset(&rule, 0, sizeof(rule));
  /* The points stay zero; the count alone has to pass the argument check. */
  rule.point_count = 4;
  rule.object_types = OBJ_PERSON | OBJ_CAR;
  expect(zelk_fp_detect_set_object_detect(ch, 0, &rule), FP_OK, "set_object_detect");
  memset(&mask, 0, sizeof(mask));
  mask.point_count = 3;
  expect(zelk_fp_detect_set_mask(ch, 1, &mask), FP_OK, "set_mask");

  memset(&frame, 0, sizeof(frame));
  frame.type = IMG_YVU420SP;
  frame.width = 320;
  frame.height = 240;
  frame.phys[0] = (uint32_t)phys;
  frame.phys[1] = (uint32_t)phys + 320 * 240;
  frame.virt[0] = pixels;
  frame.virt[1] = pixels + 320 * 240;
  frame.stride[0] = frame.stride[1] = 320;
  expect(zelk_fp_detect_set_frame(ch, frame), FP_OK, "set_frame");
  expect(zelk_fp_detect_get_result_list(ch, &results, &count), FP_OK, "get_result_list");
  expect(results == NULL && count == 0, 1, "empty result list");
  expect(zelk_fp_detect_release_result_list(ch, results), FP_OK, "release_result_list");
  expect(zelk_fp_detect_get_track_list(ch, &tracks, &count), FP_OK, "get_track_list");
  expect(zelk_fp_detect_release_track_list(ch, tracks), FP_OK, "release_track_list");
  expect(zelk_fp_detect_get_track_info(ch, 1, &info), FP_ERR_NOT_FOUND, "get_track_info");
  expect(zelk_fp_detect_stop(ch), FP_OK, "stop");
  /* The library is still initialised here, so the answer is "not started" and not "not
     initialised". */
  expect(zelk_fp_detect_set_frame(ch, frame), FP_ERR_NOT_STARTED, "set_frame after stop");
  expect(zelk_fp_detect_uninit(), FP_OK, "uninit");
  expect(zelk_fp_detect_uninit(), FP_ERR_NOT_INIT, "second uninit");
  HI_MPI_SYS_MmzFree(phys, virt);
  return failures == 0 ? 0 : 1;
}
