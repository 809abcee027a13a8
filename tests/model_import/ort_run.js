// Runs an ONNX model on ONNX Runtime (onnxruntime-node): the float reference
// of test_real_model. Usage: node ort_run.js MODULE_DIR MODEL INPUT DIMS OUT_PREFIX
// INPUT is raw float32 of the comma-separated DIMS; each output is written
// as raw float32 to OUT_PREFIX<k>.bin in the model's output order.
const path = require('path');
const fs = require('fs');
const ort = require(path.join(process.argv[2], 'node_modules', 'onnxruntime-node'));
(async () => {
  const session = await ort.InferenceSession.create(process.argv[3], {logSeverityLevel: 3});
  const bytes = fs.readFileSync(process.argv[4]);
  const data = new Float32Array(bytes.buffer, bytes.byteOffset, bytes.length / 4);
  const dims = process.argv[5].split(',').map(Number);
  const out = await session.run({[session.inputNames[0]]: new ort.Tensor('float32', data, dims)});
  session.outputNames.forEach((name, k) => {
    const v = out[name].data;
    fs.writeFileSync(process.argv[6] + k + '.bin', Buffer.from(v.buffer, v.byteOffset, v.length * 4));
  });
})().catch((e) => {
  console.error(e.message);
  process.exit(1);
});
