// Geometry of the two generated detector networks (onnx_detector_nets) and
// of the scenes their test draws: which colour, size and grid position makes
// which detection, shared by the generator and the test so that both read
// the same numbers.
//
// Both networks compute a colour score per pixel, 1 for the pure key colour
// and 0 for grey, black or white (an off-key colour such as yellow scores
// 1/2), average it over cells of the head's stride and compare the mean over
// a shape of a fixed number of cells with the mean over the ring of cells
// around it. A key-coloured shape of that size whose corner lies on the
// cell grid therefore lights exactly one cell, whose head rows give a box of
// exactly the shape.
//
// Face network (320 x 240, planes B, G, R, input (pixel - (104, 117, 123))
// as RetinaFace-style exports take it): a blue square of 3 x 3 cells of
// stride 8 (24 network pixels) is one face, found by prior box 2 (side 24)
// of stride 8, with the five landmarks at kLandmarkFx/Fy of the side from
// the square's centre. Outputs per stride: loc_sS (rows of 4), conf_sS
// (rows of 2, before the softmax the graph appends), landm_sS (rows of 10);
// the graph's own outputs are the concatenations "loc", "conf" (softmax),
// "landms".
//
// Person network (480 x 288, planes R, G, B, input pixel / 255 as
// YOLO-style exports take it): a green upright rectangle of 3 x 7 cells of
// stride 32 (96 x 224 pixels) is a person (class 0, anchor 1 of stride 32,
// output "head_s32"); a red wide rectangle of 5 x 3 cells of stride 16
// (80 x 48 pixels) is a car (class 2, anchor 1 of stride 16, "head_s16").
// "head_s8" holds no objects.
#ifndef ZELK_TESTS_DETECTOR_NETS_H
#define ZELK_TESTS_DETECTOR_NETS_H

namespace detector_nets {

// Face network.
const int kFaceW = 320, kFaceH = 240;
const float kFaceMean[3] = {104.0f, 117.0f, 123.0f};  // B, G, R
const int kFaceStride = 8, kFaceCells = 3;             // the face: 3 x 3 cells of stride 8
const int kFaceSide = kFaceStride * kFaceCells;        // 24 network pixels
// Left eye, right eye, nose, left and right mouth corner, as fractions of
// the side from the square's centre.
const float kLandmarkFx[5] = {-0.18f, 0.18f, 0.0f, -0.14f, 0.14f};
const float kLandmarkFy[5] = {-0.12f, -0.12f, 0.06f, 0.22f, 0.22f};

// Person network.
const int kPersonNetW = 480, kPersonNetH = 288;
const int kPersonStride = 32, kPersonCellsW = 3, kPersonCellsH = 7;  // 96 x 224
const int kCarStride = 16, kCarCellsW = 5, kCarCellsH = 3;           // 80 x 48

// Output names the detectors look up -> tensors of the generated graphs,
// as `model_import --output NAME=TENSOR` takes them.
const char *const kFaceOutputs[12] = {
    "416=loc_s8",  "457=conf_s8",  "498=landm_s8",  "426=loc_s16", "467=conf_s16", "508=landm_s16",
    "436=loc_s32", "477=conf_s32", "518=landm_s32", "446=loc_s64", "487=conf_s64", "528=landm_s64"};
const char *const kPersonOutputs[3] = {"layer82-conv=head_s32", "layer94-conv=head_s16", "layer106-conv=head_s8"};

}  // namespace detector_nets

#endif
