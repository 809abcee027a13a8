// The simulated network engine: layer arithmetic of built networks, the
// loader's refusal of malformed images, the checks of an inference, the
// time-out and fault injection, and the colour-keyed test networks.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "nnie_net.h"
#include "nnie_test_util.h"
#include "zelk_nnie_builder.h"
#include "zelk_sim_nnie.h"

using namespace zelk_nnie;
using nnie_test::block;
using nnie_test::mem_info;
using nnie_test::loaded;
using nnie_test::session;

namespace {

const int32_t Q = 4096;  // 1.0 in the engine's fixed point

// Returns a snapshot by value, so a caller that keeps the result, as the query test does, compares
// figures from one moment, while a fresh call sees the current totals.
zelk_sim_nnie_counters counters() {
  zelk_sim_nnie_counters c;
  zelk_sim_nnie_get_counters(&c);
  return c;
}

// Both simulators are process-wide, so each test starts from a reset; the exact counter values
// expected below depend on that.
struct SimNnie : ::testing::Test {
  void SetUp() override {
    zelk_sim_nnie_reset();
    zelk_sim_mmz_reset();
    // Taken after both resets, so that TearDown compares against the state the test body really
    // started from.
    blocks_before = zelk_sim_mmz_live_blocks(nullptr, 0);
  }
  void TearDown() override {
    // The objects local to a test body are destroyed before TearDown runs, so models, task memory
    // and blocks they own must already be back by now. A test that loads or allocates by hand has
    // to release it itself, or these checks fail.
    EXPECT_EQ(counters().models_live, 0u);
    EXPECT_EQ(counters().tsk_bufs_live, 0u);
    EXPECT_EQ(zelk_sim_mmz_live_blocks(nullptr, 0), blocks_before);
  }
  uint32_t blocks_before = 0;
};

// ---- Layer arithmetic ----------------------------------------------------

struct layer_case {
  // Shown through SCOPED_TRACE, the only way to tell which case of the loop failed.
  const char *name;
  uint32_t c, h, w;              // input shape
  // Plane after plane and row after row, with no padding between rows.
  std::vector<uint8_t> input;    // c x h x w bytes
  // Adds the layers under test to the builder and returns the tensor to be output. It is a
  // callback because the builder and its input tensor exist only once the test loop reaches the
  // case.
  std::function<tensor(builder &, const tensor &)> net;
  // Compared for exact equality, so rounding is part of what a case fixes.
  std::vector<int32_t> expect;   // output values, Q12
};

// Expected values are worked by hand. For conv_2x2 the weights go row by row, so the first output
// is 1 + 2*2 + 0*4 - 5 + 0.5 = 0.5 and the last is 5 + 2*6 + 0*8 - 9 + 0.5 = 8.5. The conv
// arguments after the input are output planes, kernel, stride, padding, weights and one bias per
// output plane.
std::vector<layer_case> layer_cases() {
  std::vector<layer_case> v;
  const std::vector<uint8_t> nine = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  // out = x(y,x) + 2 x(y,x+1) - x(y+1,x+1) + 0.5
  v.push_back({"conv_2x2", 1, 3, 3, nine,
               [](builder &b, const tensor &in) { return b.conv(in, 1, 2, 1, 0, {Q, 2 * Q, 0, -Q}, {Q / 2}); },
               {Q / 2, 5 * Q / 2, 13 * Q / 2, 17 * Q / 2}});
  // 3x3 window, stride 2, padding 1: plane 0 sums the window, plane 1 takes its centre.
  v.push_back({"conv_stride_pad", 1, 3, 3, nine,
               [](builder &b, const tensor &in) {
                 // Two output planes times one input plane times nine kernel cells.
                 std::vector<int32_t> w(18, 0);
                 // The first kernel is all ones. With padding counted as zero, the top left window
                 // holds 1, 2, 4 and 5 and sums to 12.
                 for (int i = 0; i < 9; ++i) w[i] = Q;
                 // The second kernel starts at index 9 and its centre is cell 4, so the outputs
                 // are the pixels under the window centres: 1, 3, 7 and 9.
                 w[9 + 4] = Q;
                 return b.conv(in, 2, 3, 2, 1, w, {0, 0});
               },
               {12 * Q, 16 * Q, 24 * Q, 28 * Q, 1 * Q, 3 * Q, 7 * Q, 9 * Q}});
  // 1.5 - x then ReLU: 0.5, 0.
  v.push_back({"relu", 1, 1, 2, {1, 2},
               [](builder &b, const tensor &in) { return b.relu(b.conv(in, 1, 1, 1, 0, {-Q}, {3 * Q / 2})); },
               {Q / 2, 0}});
  // Plane 0: -3/4096 times slope 0.5 = -1.5/4096, rounded to -1/4096; plane 1 positive, unchanged.
  v.push_back({"leaky_relu", 1, 1, 1, {1},
               [](builder &b, const tensor &in) { return b.leaky_relu(b.conv(in, 2, 1, 1, 0, {-3, Q}, {0, 0}), Q / 2); },
               {-1, Q}});
  // The windows do not overlap: the top left one holds 1, 5, 3, 4 and gives 5, the bottom right
  // one holds 7, 8, 3, 3 and gives 8.
  v.push_back({"max_pool", 1, 4, 4, {1, 5, 2, 0, 3, 4, 9, 1, 0, 0, 7, 8, 6, 2, 3, 3},
               [](builder &b, const tensor &in) { return b.max_pool(in, 2, 2); }, {5 * Q, 9 * Q, 6 * Q, 8 * Q}});
  // A 3x3 window with stride 2 and padding 1 is centred on each corner, so the top left one sees
  // only 1, 2, 4, 5 and gives 5.
  v.push_back({"max_pool_pad", 1, 3, 3, nine, [](builder &b, const tensor &in) { return b.max_pool(in, 3, 2, 1); },
               {5 * Q, 6 * Q, 8 * Q, 9 * Q}});
  // Ceiling mode: windows {0,1,2} and {3}; 4/3 rounds to 5461/4096.
  v.push_back({"avg_pool_ceil", 1, 1, 4, {1, 1, 2, 5},
               [](builder &b, const tensor &in) { return b.avg_pool(in, 3, 3, 0, true); }, {5461, 5 * Q}});
  // Each 2x2 window is divided by four: 1 + 2 + 5 + 6 = 14 and 3 + 3 + 0 + 1 = 7. The results 3.5
  // and 1.75 are exact in Q12, so no rounding is involved here.
  v.push_back({"avg_pool", 1, 2, 4, {1, 2, 3, 3, 5, 6, 0, 1},
               [](builder &b, const tensor &in) { return b.avg_pool(in, 2, 2); }, {14 * Q / 4, 7 * Q / 4}});
  // Each value becomes a 2x2 square, so the single input row 3, 7 turns into two equal rows 3, 3,
  // 7, 7.
  v.push_back({"upsample", 1, 1, 2, {3, 7}, [](builder &b, const tensor &in) { return b.upsample(in, 2); },
               {3 * Q, 3 * Q, 7 * Q, 7 * Q, 3 * Q, 3 * Q, 7 * Q, 7 * Q}});
  // Concatenation joins planes: the input's plane comes first, then the doubled one, in the order
  // of the arguments.
  v.push_back({"concat", 1, 1, 2, {1, 2},
               [](builder &b, const tensor &in) { return b.concat(in, b.conv(in, 1, 1, 1, 0, {2 * Q}, {0})); },
               {1 * Q, 2 * Q, 2 * Q, 4 * Q}});
  // The sum of x and 2x, so 1 and 2 give 3 and 6. The byte input and the Q12 layer output must be
  // on the same scale for this to hold.
  v.push_back({"add", 1, 1, 2, {1, 2},
               [](builder &b, const tensor &in) { return b.add(in, b.conv(in, 1, 1, 1, 0, {2 * Q}, {0})); },
               {3 * Q, 6 * Q}});
  // 255 x 255 doubled four times still fits; a fifth doubling saturates, both signs.
  v.push_back({"add_saturates", 1, 1, 1, {255},
               [](builder &b, const tensor &in) {
                 // 255 times a weight of 255 is 65025, or 266342400 in Q12, and the second plane
                 // holds its negative. The weight itself is 1044480, just under the 1 << 20 that
                 // the loader refuses in the malformed image table.
                 tensor t = b.conv(in, 2, 1, 1, 0, {255 * Q, -255 * Q}, {0, 0});
                 // Three levels of addition make 8t, which is 2130739200 and still below INT32_MAX
                 // at 2147483647.
                 tensor f = b.add(b.add(b.add(t, t), b.add(t, t)), b.add(b.add(t, t), b.add(t, t)));
                 // 16t no longer fits in 32 bits, so it has to clamp; wrapping around would give a
                 // small value of the wrong size or sign.
                 tensor g = b.add(f, f);
                 // Putting both tensors out shows the last value that fits next to the first that
                 // does not: planes 0 and 1 come from f, planes 2 and 3 from g.
                 return b.concat(f, g);
               },
               {2130739200, -2130739200, INT32_MAX, INT32_MIN}});
  // With the flag set, values are taken channel first: both planes at one pixel, then the next
  // pixel. The planes 1, 2, 3, 4 and 5, 6, 7, 8 therefore interleave to 1, 5, 2, 6 and so on.
  v.push_back({"reshape_hwc", 2, 2, 2, {1, 2, 3, 4, 5, 6, 7, 8},
               [](builder &b, const tensor &in) { return b.reshape(in, 1, 4, 2, true); },
               {1 * Q, 5 * Q, 2 * Q, 6 * Q, 3 * Q, 7 * Q, 4 * Q, 8 * Q}});
  // Without the flag the plane order is kept, so only the shape changes and the sequence of values
  // stays as it was.
  v.push_back({"reshape_chw", 2, 2, 2, {1, 2, 3, 4, 5, 6, 7, 8},
               [](builder &b, const tensor &in) { return b.reshape(in, 1, 2, 4, false); },
               {1 * Q, 2 * Q, 3 * Q, 4 * Q, 5 * Q, 6 * Q, 7 * Q, 8 * Q}});
  return v;
}

// Each case goes the whole way: build, load, run, read back. An ASSERT that fails ends the test,
// so the cases after it are not tried.
TEST_F(SimNnie, EachLayerComputesItsHandWorkedCase) {
  for (const layer_case &lc : layer_cases()) {
    SCOPED_TRACE(lc.name);
    builder b;
    const tensor out = lc.net(b, b.input("data", lc.c, lc.h, lc.w));
    b.output(out, "out");
    // Checked before loading, so that a network described wrongly in the table is not mistaken for
    // a refusal by the loader.
    ASSERT_TRUE(b.ok());
    loaded net(b.image());
    ASSERT_EQ(net.load_ret, HI_SUCCESS);
    session s(net.model, 1);
    s.set_input(0, 0, lc.input);
    ASSERT_EQ(s.run(), HI_SUCCESS);
    EXPECT_EQ(s.output(0), lc.expect);
  }
}

// The output is x + 2x, so every image has a result that can be told from its neighbours'. An
// engine that reused one image's input or wrote to another's place in the blob would show up.
TEST_F(SimNnie, ABatchRunsImageByImageWithTheBlobLayout) {
  builder b;
  const tensor in = b.input("data", 1, 1, 2);
  b.output(b.add(in, b.conv(in, 1, 1, 1, 0, {2 * Q}, {0})), "out");
  loaded net(b.image());
  ASSERT_EQ(net.load_ret, HI_SUCCESS);
  session s(net.model, 3);
  // Image n holds n + 1 and 10n: {1, 0}, {2, 10} and {3, 20}.
  for (uint8_t n = 0; n < 3; ++n) s.set_input(0, n, {static_cast<uint8_t>(n + 1), static_cast<uint8_t>(10 * n)});
  ASSERT_EQ(s.run(), HI_SUCCESS);
  // For image 2 the input {3, 20} must read as 9.0 and 60.0.
  for (uint32_t n = 0; n < 3; ++n) EXPECT_EQ(s.output(0, n), (std::vector<int32_t>{3 * Q * int32_t(n + 1), 30 * Q * int32_t(n)}));
  // One inference was run, yet the counter goes up by the batch size.
  EXPECT_EQ(counters().images, 3u);
  EXPECT_EQ(counters().last_num, 3u);
}

// Outputs whose blob rows are packed are written by their layer straight
// into the blob, the others copied from the temporary memory: an output that
// a later layer reads, a tensor given to two outputs, an input given as an
// output and a padded output all read as the network computes them.
TEST_F(SimNnie, OutputsWrittenInPlaceOrCopiedReadTheSame) {
  builder b;
  const tensor in = b.input("data", 1, 2, 4);
  const tensor doubled = b.conv(in, 1, 1, 1, 0, {2 * Q}, {0});  // rows of 4 values: packed
  // Reads doubled, which is also an output, so the place where doubled was written must still hold
  // its values when this layer runs.
  const tensor plus = b.add(doubled, in);
  const tensor cols = b.reshape(plus, 1, 4, 2, true);  // rows of 2 values: padded to 16 bytes
  b.output(doubled, "doubled");
  b.output(plus, "plus");
  // The same tensor for a second node: at most one of the two blobs can be the layer's own place,
  // the other needs a copy.
  b.output(doubled, "doubled_again");
  b.output(cols, "cols");
  b.output(in, "input");
  ASSERT_TRUE(b.ok());
  // Kept in a variable because the same bytes are loaded by the engine here and parsed directly
  // further down.
  const std::vector<uint8_t> image = b.image();
  loaded net(image);
  ASSERT_EQ(net.load_ret, HI_SUCCESS);
  session s(net.model, 2);
  const std::vector<uint8_t> px[2] = {{1, 2, 3, 4, 5, 6, 7, 8}, {9, 0, 255, 7, 1, 1, 2, 3}};
  for (uint32_t n = 0; n < 2; ++n) s.set_input(0, n, px[n]);
  // Both strides are 16, but a row of the first output fills all 16 bytes while a row of cols
  // fills 8. These two checks make sure that the test still covers a packed and a padded blob.
  ASSERT_EQ(s.dst[0].u32Stride, 16u);
  ASSERT_EQ(s.dst[3].u32Stride, 16u);
  ASSERT_EQ(s.run(), HI_SUCCESS);
  // The same network run wholly in working memory of its own.
  zelk_nnie::network parsed;
  ASSERT_EQ(zelk_nnie::parse_network(image.data(), static_cast<uint32_t>(image.size()), &parsed), zelk_nnie::PARSE_OK);
  for (uint32_t n = 0; n < 2; ++n) {
    const uint8_t *inputs[1] = {px[n].data()};
    // The pixels are read straight from the vector, whose rows of four bytes follow each other
    // without padding, unlike the rows of the session's blob.
    const uint32_t stride[1] = {4};
    std::vector<std::vector<int32_t>> want;
    // Gives one vector of values per output node, in the order of the output calls above, hence
    // the five expected.
    zelk_nnie::run_segment(parsed.segs[0], inputs, stride, &want);
    ASSERT_EQ(want.size(), 5u);
    for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(s.output(i, n), want[i]) << "output " << i << ", image " << n;
    std::vector<int32_t> doubled_q12;
    // A reference that does not come from the engine's arithmetic: an error shared by both runs
    // above would pass the comparison between them but not this one.
    for (uint8_t v : px[n]) doubled_q12.push_back(2 * Q * v);
    EXPECT_EQ(s.output(0, n), doubled_q12);
  }
}

// A ReLU whose input nothing reads later works in its input's place; one
// whose input is read again gets a place of its own, or the later read
// would see the rectified values.
TEST_F(SimNnie, AnElementwiseLayerTakesItsInputsPlaceOnlyWhenNothingReadsItLater) {
  builder b;
  const tensor in = b.input("data", 1, 1, 4);
  // For the input 0, 1, 2, 3 this gives -1, 1, 3, 5; the negative first value is what a ReLU
  // working in place would destroy.
  const tensor c = b.conv(in, 1, 1, 1, 0, {2 * Q}, {-Q});  // 2x - 1
  const tensor kept = b.add(b.relu(c), c);                  // c is read after the ReLU
  // Here the inner convolution feeds only the ReLU, so its memory may be reused. The steps are x -
  // 2 = -2, -1, 0, 1, then 0, 0, 0, 1, then 0, 0, 0, 3.
  const tensor chain = b.conv(b.relu(b.conv(in, 1, 1, 1, 0, {Q}, {-2 * Q})), 1, 1, 1, 0, {3 * Q}, {0});
  b.output(kept, "kept");
  b.output(chain, "chain");
  ASSERT_TRUE(b.ok());
  const std::vector<uint8_t> image = b.image();
  zelk_nnie::network parsed;
  ASSERT_EQ(zelk_nnie::parse_network(image.data(), static_cast<uint32_t>(image.size()), &parsed), zelk_nnie::PARSE_OK);
  const zelk_nnie::segment &seg = parsed.segs[0];
  int relus = 0;
  for (const zelk_nnie::layer &l : seg.layers) {
    if (l.op != zelk_nnie::OP_RELU) continue;
    // Relies on c being the first layer added to the builder. A layer inserted before it would
    // make this pick out the wrong ReLU.
    const bool input_read_later = l.in0 == seg.layers[0].out;  // c, the first layer's output
    // Two tensors with the same place share memory, so the places must be equal exactly when the
    // input has no later reader.
    EXPECT_EQ(seg.place[l.out] == seg.place[l.in0], !input_read_later) << "ReLU " << relus;
    ++relus;
  }
  // Without this the loop would pass even if it had met no ReLU at all.
  ASSERT_EQ(relus, 2);
  loaded net(image);
  ASSERT_EQ(net.load_ret, HI_SUCCESS);
  session s(net.model, 1);
  s.set_input(0, 0, {0, 1, 2, 3});
  ASSERT_EQ(s.run(), HI_SUCCESS);
  // The first value tells the two placements apart: 0 + (-1) = -1 is right, whereas a c
  // overwritten by the ReLU would give 0.
  EXPECT_EQ(s.output(0), (std::vector<int32_t>{-1 * Q, 2 * Q, 6 * Q, 10 * Q}));  // relu(2x - 1) + 2x - 1
  EXPECT_EQ(s.output(1), (std::vector<int32_t>{0, 0, 0, 3 * Q}));               // 3 relu(x - 2)
}

TEST_F(SimNnie, TheEngineReadsMemoryBehindTheCpuCache) {
  builder b;
  // A 1x1 convolution with weight 1 and no bias passes the input through, so the output shows
  // directly which bytes the engine read.
  b.output(b.conv(b.input("data", 1, 1, 4), 1, 1, 1, 0, {Q}, {0}), "out");
  loaded net(b.image());
  ASSERT_EQ(net.load_ret, HI_SUCCESS);
  session s(net.model, 1);
  zelk_sim_mmz_set_eviction(0, 0);  // the unflushed input must stay in the cache
  block cached(16, block::cached);
  // The physical and the virtual address are replaced together, so that the blob describes one and
  // the same cached block to the engine and to the CPU.
  s.src[0].u64PhyAddr = cached.phys();
  s.src[0].u64VirAddr = static_cast<HI_U64>(reinterpret_cast<uintptr_t>(cached.data()));
  s.set_input(0, 0, {9, 8, 7, 6});
  ASSERT_EQ(s.run(), HI_SUCCESS);
  EXPECT_EQ(s.output(0), (std::vector<int32_t>{0, 0, 0, 0})) << "not written back: the engine sees zeros";
  // Only the flush separates the two runs. The input is not written again, so the new result
  // proves that the bytes had been waiting in the cache.
  ASSERT_EQ(HI_MPI_SYS_MmzFlushCache(cached.phys(), cached.data(), 16), HI_SUCCESS);
  ASSERT_EQ(s.run(), HI_SUCCESS);
  EXPECT_EQ(s.output(0), (std::vector<int32_t>{9 * Q, 8 * Q, 7 * Q, 6 * Q}));
}

TEST_F(SimNnie, LoadFillsTheDescription) {
  builder b;
  // An arbitrary size that no layer here asks for, so finding it in the description shows that it
  // was carried over from the image.
  b.set_tmp_size(1234);
  const tensor a = b.input("img", 3, 4, 8, 7);
  const tensor m = b.input("aux", 1, 2, 2);
  // A 2x2 window with stride 2 halves 4x8 to 2x4 and keeps the three planes; 11 is the node id
  // expected below.
  b.output(b.max_pool(a, 2, 2), "pooled", 0, 11);
  b.output(m, "aux_out");
  loaded net(b.image());
  ASSERT_EQ(net.load_ret, HI_SUCCESS);
  const SVP_NNIE_MODEL_S &md = net.model;
  EXPECT_EQ(md.u32TmpBufSize, 1234u);
  EXPECT_EQ(md.u32NetSegNum, 1u);
  // Id 0 has to stay unused: other tests pass it to stand for a model that is not loaded.
  EXPECT_NE(md.u32ModelId, 0u);
  // The model refers to the caller's image block itself, which is why that block has to outlive
  // the model's use.
  EXPECT_EQ(md.stBase.u64PhyAddr, net.image.phys());
  const SVP_NNIE_SEG_S &seg = md.astSeg[0];
  EXPECT_EQ(seg.u16SrcNum, 2);
  EXPECT_EQ(seg.u16DstNum, 2);
  EXPECT_STREQ(seg.astSrcNode[0].szName, "img");
  EXPECT_EQ(seg.astSrcNode[0].enType, SVP_BLOB_TYPE_U8);
  EXPECT_EQ(seg.astSrcNode[0].u32NodeId, 7u);
  EXPECT_EQ(seg.astSrcNode[0].u32Chn, 3u);
  EXPECT_EQ(seg.astSrcNode[0].u32Height, 4u);
  EXPECT_EQ(seg.astSrcNode[0].u32Width, 8u);
  EXPECT_STREQ(seg.astDstNode[0].szName, "pooled");
  EXPECT_EQ(seg.astDstNode[0].u32NodeId, 11u);
  EXPECT_EQ(seg.astDstNode[0].u32Width, 4u);
  EXPECT_EQ(seg.astDstNode[0].u32Height, 2u);
  EXPECT_EQ(seg.astDstNode[0].u32Chn, 3u);
  EXPECT_STREQ(seg.astDstNode[1].szName, "aux_out");
  EXPECT_EQ(counters().loads, 1u);
}

TEST_F(SimNnie, EverySegmentIsDescribedAndRunsItsOwnLayers) {
  builder b;
  b.output(b.input("a", 1, 1, 1), "x");
  // Inputs, layers and outputs added from here on belong to the second segment.
  b.new_segment();
  b.output(b.conv(b.input("b", 1, 1, 1), 1, 1, 1, 0, {3 * Q}, {0}), "y");
  loaded net(b.image());
  ASSERT_EQ(net.load_ret, HI_SUCCESS);
  EXPECT_EQ(net.model.u32NetSegNum, 2u);
  EXPECT_STREQ(net.model.astSeg[1].astDstNode[0].szName, "y");
  HI_U32 sizes[SVP_NNIE_MAX_NET_SEG_NUM] = {0};
  // The last argument is the number of segments to size, and it has to match the model: the batch
  // sizing test has 2 refused for a model of one segment.
  ASSERT_EQ(HI_MPI_SVP_NNIE_GetTskBufSize(1, 0, &net.model, sizes, 2), HI_SUCCESS);
  EXPECT_GT(sizes[1], sizes[0]) << "the second segment has one layer more";
}

// ---- Loader refusals -----------------------------------------------------

std::vector<uint8_t> base_image() {
  // The smallest useful image: one segment, one input, one output and one layer, with two tensors,
  // 0 for the input and 1 for the convolution's result. Its four weights and one bias take 20
  // bytes at the end. The offsets in the malformed image table are tied to this layout.
  builder b;
  b.output(b.conv(b.input("data", 1, 3, 3), 1, 2, 1, 0, {Q, 0, 0, Q}, {0}), "out");
  return b.image();
}

// Writes the low bytes of v in little-endian order: 0x12345678 over four bytes is stored as 78 56
// 34 12. There is no bounds check, so off + bytes must lie within the image.
void put(std::vector<uint8_t> &img, uint32_t off, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) img[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

TEST_F(SimNnie, MalformedImagesAreRefused) {
  // Offsets: header 0, segment header 32, input node 64, output node 128,
  // layer 192, weights 240 (see the format description).
  const uint32_t len = static_cast<uint32_t>(base_image().size());
  // Guards the fixed offsets below. If the format or the base image changed length, the edits
  // would hit other fields and might still be refused, for the wrong reason.
  ASSERT_EQ(len, 240u + 5 * 4);
  // One field is changed per entry, often to the first value past a limit: a 4x4 kernel on a 3x3
  // input, or padding 2 for a kernel of 2. The wrapping weight count is chosen because 0x40000000
  // four-byte words make 2^32 bytes, which is 0 in 32 bits, so a size check done in 32 bits would
  // let it through.
  struct edit {
    const char *what;
    uint32_t off, value;
    // Some fields are two bytes wide and share a word, such as the input count at 36 and the
    // output count at 38; writing four bytes would damage the neighbour too.
    int bytes;
    HI_S32 expect;
  } edits[] = {
      {"magic", 0, 0x12345678, 4, HI_ERR_SVP_NNIE_BAD_MODEL},
      {"a version after the newest", 4, zelk_nnie::IMAGE_VERSION + 1, 2, HI_ERR_SVP_NNIE_NOT_SUPPORT},
      {"version 0", 4, 0, 2, HI_ERR_SVP_NNIE_NOT_SUPPORT},
      {"header size", 6, 16, 2, HI_ERR_SVP_NNIE_BAD_MODEL},
      {"image size beyond the block", 8, len + 4, 4, HI_ERR_SVP_NNIE_BAD_MODEL},
      {"image size cuts the segment", 8, len - 4, 4, HI_ERR_SVP_NNIE_BAD_MODEL},
      {"no segment", 16, 0, 4, HI_ERR_SVP_NNIE_BAD_MODEL},
      {"missing second segment", 16, 2, 4, HI_ERR_SVP_NNIE_BAD_MODEL},
      {"too many segments", 16, 9, 4, HI_ERR_SVP_NNIE_BAD_MODEL},
      {"flags", 20, 1, 4, HI_ERR_SVP_NNIE_BAD_MODEL},
      {"segment size", 32, len - 32 + 4, 4, HI_ERR_SVP_NNIE_BAD_MODEL},
      {"no input", 36, 0, 2, HI_ERR_SVP_NNIE_BAD_MODEL},
      {"17 inputs", 36, 17, 2, HI_ERR_SVP_NNIE_BAD_MODEL},
      {"17 outputs", 38, 17, 2, HI_ERR_SVP_NNIE_BAD_MODEL},
      {"no tensor", 40, 0, 4, HI_ERR_SVP_NNIE_BAD_MODEL},
      {"tensor never defined", 40, 3, 4, HI_ERR_SVP_NNIE_BAD_MODEL},
      {"too many tensors", 40, 257, 4, HI_ERR_SVP_NNIE_BAD_MODEL},
      {"layer count", 44, 2, 4, HI_ERR_SVP_NNIE_BAD_MODEL},
      {"weight count", 48, 1000000, 4, HI_ERR_SVP_NNIE_BAD_MODEL},
      {"weight count wraps the size", 48, 0x40000000u, 4, HI_ERR_SVP_NNIE_BAD_MODEL},
      {"net type", 52, 1, 4, HI_ERR_SVP_NNIE_NOT_SUPPORT},
      {"input of 32-bit values", 64, 0, 4, HI_ERR_SVP_NNIE_NOT_SUPPORT},
      {"input width 0", 68, 0, 4, HI_ERR_SVP_NNIE_BAD_MODEL},
      {"input width too large", 68, 70000, 4, HI_ERR_SVP_NNIE_BAD_MODEL},
      {"input height 0", 72, 0, 4, HI_ERR_SVP_NNIE_BAD_MODEL},
      {"input bound to the layer's tensor", 84, 1, 4, HI_ERR_SVP_NNIE_BAD_MODEL},
      {"input tensor out of range", 84, 5, 4, HI_ERR_SVP_NNIE_BAD_MODEL},
      {"node reserved word", 88, 1, 4, HI_ERR_SVP_NNIE_BAD_MODEL},
      {"output type", 128, 6, 4, HI_ERR_SVP_NNIE_BAD_MODEL},
      {"output tensor out of range", 148, 9, 4, HI_ERR_SVP_NNIE_BAD_MODEL},
      {"unknown layer", 192, 99, 2, HI_ERR_SVP_NNIE_BAD_MODEL},
      {"layer reserved", 194, 1, 2, HI_ERR_SVP_NNIE_BAD_MODEL},
      {"layer reads its own output", 196, 1, 4, HI_ERR_SVP_NNIE_BAD_MODEL},
      {"second operand of a convolution", 200, 1, 4, HI_ERR_SVP_NNIE_BAD_MODEL},
      {"layer redefines the input", 204, 0, 4, HI_ERR_SVP_NNIE_BAD_MODEL},
      {"no output channel", 208, 0, 4, HI_ERR_SVP_NNIE_BAD_MODEL},
      {"kernel larger than the input", 212, 4, 4, HI_ERR_SVP_NNIE_BAD_MODEL},
      {"stride 0", 216, 0, 4, HI_ERR_SVP_NNIE_BAD_MODEL},
      {"padding as large as the kernel", 220, 2, 4, HI_ERR_SVP_NNIE_BAD_MODEL},
      {"unused parameter", 224, 1, 4, HI_ERR_SVP_NNIE_BAD_MODEL},
      {"weights beyond the table", 232, 1, 4, HI_ERR_SVP_NNIE_BAD_MODEL},
      {"weight too large", 240, 1u << 20, 4, HI_ERR_SVP_NNIE_BAD_MODEL},
  };
  for (const edit &e : edits) {
    SCOPED_TRACE(e.what);
    // A fresh copy for each entry, so that a refusal can only come from the one edit.
    std::vector<uint8_t> img = base_image();
    put(img, e.off, e.value, e.bytes);
    loaded net(img);
    EXPECT_EQ(net.load_ret, e.expect);
  }
  // The node name must end inside its field.
  std::vector<uint8_t> img = base_image();
  // The input node spans bytes 64 to 127 and its name is the last 32 of them. Filling them all
  // leaves no terminating zero.
  std::fill(img.begin() + 96, img.begin() + 128, static_cast<uint8_t>('a'));
  EXPECT_EQ(loaded(img).load_ret, HI_ERR_SVP_NNIE_BAD_MODEL);
  // Only accepted images count as loads, so a single one let through above would show here as
  // well.
  EXPECT_EQ(counters().loads, 0u);
}

TEST_F(SimNnie, EveryTruncationIsRefusedAndTrailingBytesAreIgnored) {
  const std::vector<uint8_t> img = base_image();
  // The block shrinks with n while the header, once it is complete, still states the full size. A
  // block of zero bytes is not tried.
  for (size_t n = 1; n < img.size(); ++n) {
    std::vector<uint8_t> cut(img.begin(), img.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_NE(loaded(cut).load_ret, HI_SUCCESS) << n;
  }
  std::vector<uint8_t> longer = img;
  // The size in the header stays as it was, so the added bytes lie outside the image. A block may
  // be larger than its image but not smaller.
  longer.resize(img.size() + 100, 0xEE);
  EXPECT_EQ(loaded(longer).load_ret, HI_SUCCESS);
}

TEST_F(SimNnie, LoadNeedsChipMemoryAndHonoursInjectedFaults) {
  SVP_NNIE_MODEL_S m;
  // The physical address 0x1000 belongs to no block of the simulated chip memory.
  SVP_MEM_INFO_S outside = {0x1000, 0, 64, 0};
  EXPECT_EQ(HI_MPI_SVP_NNIE_LoadModel(&outside, &m), HI_ERR_SVP_NNIE_BAD_ADDR);
  EXPECT_EQ(HI_MPI_SVP_NNIE_LoadModel(nullptr, &m), HI_ERR_SVP_NNIE_NULL_PTR);
  // The first argument counts loads from this call on: the next one succeeds and the one after it
  // returns the given code.
  zelk_sim_nnie_fail_load(2, 0x1234);
  {
    loaded first(base_image());
    EXPECT_EQ(first.load_ret, HI_SUCCESS);
    loaded second(base_image());
    EXPECT_EQ(second.load_ret, 0x1234);
  }
  // The address outside memory, the null pointer and the injected fault.
  EXPECT_EQ(counters().load_failures, 3u);
  // Only the first object held a model. The second must not try to unload one when it leaves the
  // scope.
  EXPECT_EQ(counters().unloads, 1u);
  SVP_NNIE_MODEL_S none;
  memset(&none, 0, sizeof(none));
  EXPECT_EQ(HI_MPI_SVP_NNIE_UnloadModel(&none), HI_ERR_SVP_NNIE_UNEXIST);
}

// ---- Checks of an inference ----------------------------------------------

TEST_F(SimNnie, InconsistentInferencesAreRefused) {
  builder b;
  b.output(b.conv(b.input("data", 1, 2, 4), 1, 1, 1, 0, {Q}, {0}), "out");
  loaded net(b.image());
  ASSERT_EQ(net.load_ret, HI_SUCCESS);
  // Each change should trip a single check. Moving the address by 4 breaks the alignment, whereas
  // moving it by 16 keeps it and so reaches the check of the block's extent. In the same way a
  // stride of 20 is long enough for the row of 4 bytes but is not a multiple of 16.
  struct change {
    const char *what;
    std::function<void(session &)> apply;
    HI_S32 expect;
  } changes[] = {
      {"stride below the row", [](session &s) { s.src[0].u32Stride = 2; }, HI_ERR_SVP_NNIE_ILLEGAL_PARAM},
      {"unaligned stride", [](session &s) { s.src[0].u32Stride = 20; }, HI_ERR_SVP_NNIE_ILLEGAL_PARAM},
      {"unaligned address", [](session &s) { s.src[0].u64PhyAddr += 4; }, HI_ERR_SVP_NNIE_ILLEGAL_PARAM},
      {"shape differs from the node", [](session &s) { s.src[0].u32Width = 3; }, HI_ERR_SVP_NNIE_ILLEGAL_PARAM},
      {"type differs from the node", [](session &s) { s.dst[0].enType = SVP_BLOB_TYPE_U8; },
       HI_ERR_SVP_NNIE_ILLEGAL_PARAM},
      {"no image", [](session &s) { s.src[0].u32Num = 0; }, HI_ERR_SVP_NNIE_ILLEGAL_PARAM},
      {"65 images", [](session &s) { s.src[0].u32Num = 65; }, HI_ERR_SVP_NNIE_ILLEGAL_PARAM},
      {"batch sizes differ", [](session &s) { s.dst[0].u32Num = 2; }, HI_ERR_SVP_NNIE_ILLEGAL_PARAM},
      {"blob beyond its block", [](session &s) { s.src[0].u64PhyAddr += 16; }, HI_ERR_SVP_NNIE_BAD_ADDR},
      {"segment", [](session &s) { s.ctrl.u32NetSegId = 1; }, HI_ERR_SVP_NNIE_ILLEGAL_PARAM},
      {"engine", [](session &s) { s.ctrl.enNnieId = SVP_NNIE_ID_BUTT; }, HI_ERR_SVP_NNIE_ILLEGAL_PARAM},
      {"input count", [](session &s) { s.ctrl.u32SrcNum = 2; }, HI_ERR_SVP_NNIE_ILLEGAL_PARAM},
      {"temporary memory too small", [](session &s) { s.ctrl.stTmpBuf.u32Size = 8; }, HI_ERR_SVP_NNIE_BAD_ADDR},
      {"address outside chip memory", [](session &s) { s.dst[0].u64PhyAddr = 0x1000; }, HI_ERR_SVP_NNIE_BAD_ADDR},
      {"task memory not registered",
       [](session &s) {
         const SVP_MEM_INFO_S t = mem_info(s.task);
         HI_MPI_SVP_NNIE_RemoveTskBuf(&t);
       },
       HI_ERR_SVP_NNIE_NOT_PERM},
  };
  for (const change &c : changes) {
    SCOPED_TRACE(c.what);
    // A new session each time, since the change before has left its descriptors or its task memory
    // unusable.
    session s(net.model, 1);
    // Proves that the unchanged inference is accepted, so the refusal that follows is due to the
    // change alone.
    ASSERT_EQ(s.run(), HI_SUCCESS);
    c.apply(s);
    EXPECT_EQ(s.run(), c.expect);
    if (std::string(c.what) == "task memory not registered") {
      const SVP_MEM_INFO_S t = mem_info(s.task);
      HI_MPI_SVP_NNIE_AddTskBuf(&t);  // so that the session's removal balances
    }
  }
  SVP_NNIE_MODEL_S unknown = net.model;
  // Everything else in the copy still matches the loaded model, so only the id can cause the
  // refusal.
  unknown.u32ModelId = 0;
  session s(net.model, 1);
  SVP_NNIE_HANDLE h;
  EXPECT_EQ(HI_MPI_SVP_NNIE_Forward(&h, s.src.data(), &unknown, s.dst.data(), &s.ctrl, HI_TRUE),
            HI_ERR_SVP_NNIE_UNEXIST);
  // The 15 entries of the table and the unknown model. Adding an entry means raising this number.
  EXPECT_EQ(counters().forward_failures, 16u);
}

TEST_F(SimNnie, AnOutputNodeThatDisagreesWithItsLayerIsNotRun) {
  builder b;
  const tensor t = b.conv(b.input("data", 1, 2, 4), 1, 1, 1, 0, {Q}, {0});
  // Declares an output of 1 x 2 x 3, while the convolution produces 1 x 2 x 4.
  b.output_declared(t, "out", 0, 1, 2, 3);
  loaded net(b.image());
  ASSERT_EQ(net.load_ret, HI_SUCCESS) << "the description is the engine's to report";
  EXPECT_EQ(net.model.astSeg[0].astDstNode[0].u32Width, 3u);
  session s(net.model, 1);
  EXPECT_EQ(s.run(), HI_ERR_SVP_NNIE_ILLEGAL_PARAM);
}

TEST_F(SimNnie, TheEngineWorksFromTheImageBlock) {
  std::vector<uint8_t> img = base_image();
  // Held apart from the loaded helper used elsewhere, because this test frees the image while the
  // model is still loaded.
  block image(static_cast<uint32_t>(img.size()));
  memcpy(image.data(), img.data(), img.size());
  SVP_NNIE_MODEL_S m;
  const SVP_MEM_INFO_S info = mem_info(image);
  ASSERT_EQ(HI_MPI_SVP_NNIE_LoadModel(&info, &m), HI_SUCCESS);
  {
    session s(m, 1);
    ASSERT_EQ(s.run(), HI_SUCCESS);
    // Read before release() gives the block up, since the order in which call arguments are
    // evaluated is not fixed.
    const HI_U64 phys = image.phys();
    ASSERT_EQ(HI_MPI_SYS_MmzFree(phys, image.release()), HI_SUCCESS);
    // The model is still loaded and the session is unchanged; only the image block has gone, and
    // the engine notices at the next inference.
    EXPECT_EQ(s.run(), HI_ERR_SVP_NNIE_BAD_ADDR);
  }
  // Unloading must work without the image block, otherwise the model would still be counted as
  // live in TearDown.
  EXPECT_EQ(HI_MPI_SVP_NNIE_UnloadModel(&m), HI_SUCCESS);
}

TEST_F(SimNnie, TaskMemoryIsSizedForTheBatch) {
  loaded net(base_image());
  ASSERT_EQ(net.load_ret, HI_SUCCESS);
  HI_U32 one = 0, many = 0;
  ASSERT_EQ(HI_MPI_SVP_NNIE_GetTskBufSize(1, 0, &net.model, &one, 1), HI_SUCCESS);
  // 64 is the largest batch; 0 and 65, just outside the range, are refused below.
  ASSERT_EQ(HI_MPI_SVP_NNIE_GetTskBufSize(64, 0, &net.model, &many, 1), HI_SUCCESS);
  EXPECT_GT(many, one);
  EXPECT_EQ(HI_MPI_SVP_NNIE_GetTskBufSize(0, 0, &net.model, &one, 1), HI_ERR_SVP_NNIE_ILLEGAL_PARAM);
  EXPECT_EQ(HI_MPI_SVP_NNIE_GetTskBufSize(65, 0, &net.model, &one, 1), HI_ERR_SVP_NNIE_ILLEGAL_PARAM);
  EXPECT_EQ(HI_MPI_SVP_NNIE_GetTskBufSize(1, 0, &net.model, &one, 2), HI_ERR_SVP_NNIE_ILLEGAL_PARAM);
  // Task memory for one image does not carry two.
  session s(net.model, 1);
  // Room for two images: three input rows of 16 bytes each, and two output rows of two 4-byte
  // values padded to 16. With the blobs large enough, the task memory is what falls short.
  block big_in(16 * 3 * 2), big_out(16 * 2 * 2);
  s.src[0].u64PhyAddr = big_in.phys();
  s.dst[0].u64PhyAddr = big_out.phys();
  // Both counts change together; if they differed, the inference would be refused for its
  // parameters before the task memory mattered.
  s.src[0].u32Num = s.dst[0].u32Num = 2;
  EXPECT_EQ(s.run(), HI_ERR_SVP_NNIE_NOMEM);
  const SVP_MEM_INFO_S t = mem_info(s.task);
  // The session has registered this memory already, and a second registration is refused rather
  // than counted twice.
  EXPECT_EQ(HI_MPI_SVP_NNIE_AddTskBuf(&t), HI_ERR_SVP_NNIE_EXIST);
}

// ---- Query, time-outs and injected faults ---------------------------------

TEST_F(SimNnie, QueryReportsInjectedTimeOutsAndFaults) {
  loaded net(base_image());
  ASSERT_EQ(net.load_ret, HI_SUCCESS);
  session s(net.model, 1);
  SVP_NNIE_HANDLE h = 0;
  HI_BOOL fin = HI_FALSE;
  // Both faults are armed before the inference. The queries then report the two query time-outs
  // first and the system time-out after them.
  zelk_sim_nnie_query_timeout(2);
  zelk_sim_nnie_sys_timeout(1);
  // HI_FALSE leaves the result to be fetched with the handle by Query, which is where the injected
  // time-outs appear.
  ASSERT_EQ(HI_MPI_SVP_NNIE_Forward(&h, s.src.data(), &net.model, s.dst.data(), &s.ctrl, HI_FALSE), HI_SUCCESS);
  EXPECT_EQ(HI_MPI_SVP_NNIE_Query(SVP_NNIE_ID_0, h, &fin, HI_TRUE), HI_ERR_SVP_NNIE_QUERY_TIMEOUT);
  // A query time-out leaves the task in place, so the same handle can be asked again.
  EXPECT_EQ(HI_MPI_SVP_NNIE_Query(SVP_NNIE_ID_0, h, &fin, HI_TRUE), HI_ERR_SVP_NNIE_QUERY_TIMEOUT);
  EXPECT_EQ(HI_MPI_SVP_NNIE_Query(SVP_NNIE_ID_0, h, &fin, HI_TRUE), HI_ERR_SVP_NNIE_SYS_TIMEOUT);
  EXPECT_EQ(HI_MPI_SVP_NNIE_Query(SVP_NNIE_ID_0, h, &fin, HI_TRUE), HI_ERR_SVP_NNIE_ILLEGAL_PARAM)
      << "a task lost to a system time-out is gone";
  // The engine accepts new work after losing a task, and the armed time-outs are used up.
  ASSERT_EQ(HI_MPI_SVP_NNIE_Forward(&h, s.src.data(), &net.model, s.dst.data(), &s.ctrl, HI_FALSE), HI_SUCCESS);
  EXPECT_EQ(HI_MPI_SVP_NNIE_Query(SVP_NNIE_ID_0, h, &fin, HI_TRUE), HI_SUCCESS);
  EXPECT_EQ(fin, HI_TRUE);
  // Reporting completion ends the task, so its handle is good for one successful query only.
  EXPECT_EQ(HI_MPI_SVP_NNIE_Query(SVP_NNIE_ID_0, h, &fin, HI_TRUE), HI_ERR_SVP_NNIE_ILLEGAL_PARAM);

  zelk_sim_nnie_fail_query(1, 0x777);
  ASSERT_EQ(HI_MPI_SVP_NNIE_Forward(&h, s.src.data(), &net.model, s.dst.data(), &s.ctrl, HI_FALSE), HI_SUCCESS);
  EXPECT_EQ(HI_MPI_SVP_NNIE_Query(SVP_NNIE_ID_0, h, &fin, HI_TRUE), 0x777);
  zelk_sim_nnie_fail_forward(1, 0x555);
  EXPECT_EQ(HI_MPI_SVP_NNIE_Forward(&h, s.src.data(), &net.model, s.dst.data(), &s.ctrl, HI_FALSE), 0x555);
  const zelk_sim_nnie_counters c = counters();
  // The three accepted inferences; the one with the injected fault counts only as a failure.
  EXPECT_EQ(c.forwards, 3u);
  EXPECT_EQ(c.forward_failures, 1u);
  EXPECT_EQ(c.query_timeouts, 2u);
  EXPECT_EQ(c.sys_timeouts, 1u);
  // Four on the first task, two on the second and one on the third. Queries that fail or name a
  // finished task are counted too.
  EXPECT_EQ(c.queries, 7u);
}

// ---- Colour-keyed networks -------------------------------------------------

const colour_key kGreen = {-0.5f, 1.0f, -0.5f, -32.0f};
// Weights for the planes B, G and R, then an offset. A pure red of 232 gives 232 - 32 = 200, black
// gives -32, and a pure green of 160 gives -80 - 32 = -112.
const colour_key kRed = {-0.5f, -0.5f, 1.0f, -32.0f};

// A W x H picture of planes B, G, R, black with a (b, g, r) rectangle.
std::vector<uint8_t> picture(uint32_t w, uint32_t h, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1,
                             const uint8_t bgr[3]) {
  std::vector<uint8_t> p(3 * w * h, 0);
  // The planes follow each other, so the pixel is at (c * h + y) * w + x. x1 and y1 are exclusive,
  // and the rectangle must lie inside the picture because nothing clips it.
  for (uint32_t c = 0; c < 3; ++c)
    for (uint32_t y = y0; y < y1; ++y)
      for (uint32_t x = x0; x < x1; ++x) p[(c * h + y) * w + x] = bgr[c];
  return p;
}

TEST_F(SimNnie, ColourFaceNetworkHasTheFaceLayoutAndFindsTheGreenCell) {
  face_net_desc d = {64, 32, {2, 1, 1, 1}, kGreen, 1.0f,
                     {"416", "426", "436", "446", "457", "467", "477", "487", "498", "508", "518", "528"}};
  loaded net(colour_face_net(d));
  ASSERT_EQ(net.load_ret, HI_SUCCESS);
  const SVP_NNIE_SEG_S &seg = net.model.astSeg[0];
  ASSERT_EQ(seg.u16DstNum, 12);
  // Rows, columns and anchors per cell at each level, with strides 8, 16, 32 and 64. The picture
  // is only 32 high, so the last level still keeps one row.
  const uint32_t priors[4] = {4 * 8 * 2, 2 * 4, 1 * 2, 1 * 1};
  // The outputs come as three groups of four levels: i / 4 selects the width and i % 4 the number
  // of priors.
  const uint32_t widths[3] = {4, 2, 10};
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(d.names[i]);
    EXPECT_STREQ(seg.astDstNode[i].szName, d.names[i]);
    EXPECT_EQ(seg.astDstNode[i].u32Width, widths[i / 4]);
    EXPECT_EQ(seg.astDstNode[i].u32Height, priors[i % 4]);
    EXPECT_EQ(seg.astDstNode[i].u32Chn, 1u);
    EXPECT_EQ(seg.astDstNode[i].enType, SVP_BLOB_TYPE_S32);
  }
  session s(net.model, 1);
  const uint8_t green[3] = {0, 200, 0};
  // The rectangle covers exactly that one cell, so no other cell gets a mixed score.
  s.set_input(0, 0, picture(64, 32, 16, 8, 24, 16, green));  // stride-8 cell row 1, column 2
  ASSERT_EQ(s.run(), HI_SUCCESS);
  const std::vector<int32_t> scores = s.output(4);  // "457": (background, face) per prior
  int best = -1;
  for (uint32_t k = 0; k < priors[0]; ++k) {
    EXPECT_EQ(scores[2 * k], 0);
    // The strict comparison keeps the first of equal scores, which is why best is the first anchor
    // of the cell, prior 20, and its twin is prior 21.
    if (best < 0 || scores[2 * k + 1] > scores[2 * best + 1]) best = static_cast<int>(k);
  }
  EXPECT_EQ(best, (1 * 8 + 2) * 2) << "row, column, anchor order";
  EXPECT_EQ(scores[2 * best + 1], scores[2 * best + 3]) << "both anchors of the cell";
  // Green of 200 with no blue or red: 200 - 32 = 168. A black cell is left with the offset alone,
  // as the next check shows.
  EXPECT_EQ(scores[2 * best + 1], q12(200 - 32));
  EXPECT_EQ(scores[1], q12(-32));
  for (int32_t v : s.output(0)) EXPECT_EQ(v, 0);
  for (int32_t v : s.output(8)) EXPECT_EQ(v, 0);
}

TEST_F(SimNnie, ColourPersonNetworkHasThreeGridsOf255Planes) {
  // The null names make the network fall back on its own, which are checked below. The key's
  // response is scaled by 0.25, 2 is the class that receives it and -4.0 fills the other planes.
  person_net_desc d = {64, 32, kRed, 0.25f, 0.0f, 2, -4 * Q, {nullptr, nullptr, nullptr}};
  loaded net(colour_person_net(d));
  ASSERT_EQ(net.load_ret, HI_SUCCESS);
  const SVP_NNIE_SEG_S &seg = net.model.astSeg[0];
  ASSERT_EQ(seg.u16DstNum, 3);
  const char *names[3] = {"layer82-conv", "layer94-conv", "layer106-conv"};
  const uint32_t steps[3] = {32, 16, 8};
  for (int i = 0; i < 3; ++i) {
    EXPECT_STREQ(seg.astDstNode[i].szName, names[i]);
    EXPECT_EQ(seg.astDstNode[i].u32Chn, 255u);
    EXPECT_EQ(seg.astDstNode[i].u32Height, 32 / steps[i]);
    EXPECT_EQ(seg.astDstNode[i].u32Width, 64 / steps[i]);
  }
  session s(net.model, 1);
  const uint8_t red[3] = {0, 0, 232};
  // Exactly the first of the two cells in the stride-32 grid; the second stays black.
  s.set_input(0, 0, picture(64, 32, 0, 0, 32, 32, red));  // the left half
  ASSERT_EQ(s.run(), HI_SUCCESS);
  const std::vector<int32_t> v = s.output(0);  // 255 planes of 1 x 2 cells
  // Red gives 0.25 * 200 = 50 and black gives 0.25 * -32 = -8.
  const int32_t hot = q12(0.25 * (232 - 32)), cold = q12(0.25 * -32);
  // The 255 planes are three groups of 85. In each, plane 4 and the plane of class 2, at 5 + 2,
  // follow the colour, while the planes sampled for class 0 and at offset 0 hold the fill value.
  // With two cells per plane, the index is plane * 2 + cell.
  for (uint32_t k = 0; k < 3; ++k) {
    EXPECT_EQ(v[(85 * k + 4) * 2 + 0], hot);
    EXPECT_EQ(v[(85 * k + 4) * 2 + 1], cold);
    EXPECT_EQ(v[(85 * k + 5 + 2) * 2 + 0], hot);
    EXPECT_EQ(v[(85 * k + 5 + 0) * 2 + 0], -4 * Q);
    EXPECT_EQ(v[(85 * k + 0) * 2 + 1], -4 * Q);
  }
}

TEST_F(SimNnie, ColourMaskNetworkLetsTheDominantColourWin) {
  // Two colour keys give an output four wide: a zero and a response for each key, in the order the
  // keys are listed.
  loaded net(colour_mask_net(16, 12, {kGreen, kRed}, 1.0f));
  ASSERT_EQ(net.load_ret, HI_SUCCESS);
  const SVP_NNIE_NODE_S &out = net.model.astSeg[0].astDstNode[0];
  EXPECT_EQ(out.u32Width, 4u);
  EXPECT_EQ(out.u32Height, 1u);
  EXPECT_EQ(out.u32Chn, 1u);
  // Both pictures go through in one batch, so the result of one must not leak into the other.
  session s(net.model, 2);
  const uint8_t green[3] = {0, 160, 0}, red[3] = {0, 0, 160};
  s.set_input(0, 0, picture(16, 12, 0, 0, 16, 12, green));
  s.set_input(0, 1, picture(16, 12, 0, 0, 16, 12, red));
  ASSERT_EQ(s.run(), HI_SUCCESS);
  // Green of 160 gives 160 - 32 = 128 for its own key and -80 - 32 = -112 for the red one. The
  // second image mirrors this.
  EXPECT_EQ(s.output(0, 0), (std::vector<int32_t>{0, q12(128), 0, q12(-112)}));
  EXPECT_EQ(s.output(0, 1), (std::vector<int32_t>{0, q12(-112), 0, q12(128)}));
}

}  // namespace
