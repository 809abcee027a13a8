/* The face-mask library's calling order, in C.
 *
 *   face_mask_example MODEL_DIR
 *
 * Initialises the library with the directory holding "face_mask.bin",
 * starts one handle, classifies two faces of a 640 x 480 grey picture in chip
 * memory (given as the detection library reports faces: box and five
 * landmarks as ratios of the picture), prints their classes, then stops the
 * handle and uninitialises. */
#include <stdio.h>
#include <string.h>

#include "hi_mpi_sys.h"
#include "zelk_face_mask.h"

#define W 640
#define H 480

static fp_ratio rx(int px) { fp_ratio r; r.numerator = (int16_t)px; r.denominator = W; return r; }
static fp_ratio ry(int px) { fp_ratio r; r.numerator = (int16_t)px; r.denominator = H; return r; }

/* A face box of side s at (x, y) with landmarks where a face has them. */
static mask_face face_at(int x, int y, int s) {
  static const int lx[5] = {30, 70, 50, 35, 65}, ly[5] = {35, 35, 55, 75, 75}; /* percent of s */
  mask_face f;
  int k;
  memset(&f, 0, sizeof f);
  f.rect.x = rx(x);
  f.rect.y = ry(y);
  f.rect.w = rx(s);
  f.rect.h = ry(s);
  for (k = 0; k < 5; k++) {
    f.landmarks[k].x = rx(lx[k] * s / 100);
    f.landmarks[k].y = ry(ly[k] * s / 100);
  }
  return f;
}

int main(int argc, char **argv) {
  const char *model_dir = argc > 1 ? argv[1] : ".";
  fm_version ver;
  hisi_image picture;
  mask_face faces[2];
  int classes[2] = {-1, -1};
  int handle = -1, ret, status = 1, y;
  HI_U64 phys = 0;
  void *virt = NULL;

  if (ZELK_FaceMask_GetVersion(&ver) != 0) return 1;
  printf("%s %s\n", ver.tag, ver.version);
  if ((ret = ZELK_FaceMask_Init(model_dir)) != 0) {
    fprintf(stderr, "init failed: %d\n", ret);
    return 1;
  }
  if ((ret = ZELK_FaceMask_Start(&handle)) != 0) {
    fprintf(stderr, "start failed: %d\n", ret);
    goto out_uninit;
  }
  /* The picture: grey; below the middle of the first face it is lighter,
   * below the middle of the second face darker. */
  if (HI_MPI_SYS_MmzAlloc(&phys, &virt, NULL, NULL, W * H) != 0) goto out_stop;
  memset(virt, 160, W * H);
  for (y = 250; y < 340; y++) memset((uint8_t *)virt + y * W + 60, 230, 180);
  for (y = 300; y < 400; y++) memset((uint8_t *)virt + y * W + 360, 30, 180);
  memset(&picture, 0, sizeof picture);
  picture.type = IMG_GRAY;
  picture.width = W;
  picture.height = H;
  picture.phys[0] = (uint32_t)phys;
  picture.virt[0] = (uint8_t *)virt;
  picture.stride[0] = W;

  faces[0] = face_at(100, 200, 100);
  faces[1] = face_at(400, 250, 100);
  if ((ret = ZELK_FaceMask_Predict(handle, &picture, faces, 2, classes, 2)) != 0) {
    fprintf(stderr, "predict failed: %d\n", ret);
  } else {
    printf("classes: %d %d\n", classes[0], classes[1]);
    status = 0;
  }
  HI_MPI_SYS_MmzFree(phys, virt);
out_stop:
  ZELK_FaceMask_Stop(handle);
out_uninit:
  ZELK_FaceMask_UnInit();
  return status;
}
