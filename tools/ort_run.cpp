// ort_run: runs one ONNX model once with ONNX Runtime on raw float32 inputs and writes every
// output as raw float32. Used by the offline model checks (tools/check_*), not shipped.
//
//   ort_run [--plain] MODEL.onnx OUT_DIR NAME=FILE.f32 ...
//
// Every model input must be named; its file holds exactly the element count of the input's
// fixed shape, little-endian float32 in the model's layout. OUT_DIR/<output>.f32 receives each
// output; one line per output ("name d0xd1x...") goes to standard output. --plain runs on one
// thread with graph optimisations off: another valid summation order, which shows how much the
// outputs move with rounding alone.
#include <onnxruntime_cxx_api.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

std::vector<float> readFloats(const std::string& path, size_t count) {
  std::ifstream in(path, std::ios::binary);
  std::vector<float> data(count);
  in.read(reinterpret_cast<char*>(data.data()),
          static_cast<std::streamsize>(count * sizeof(float)));
  if (!in || in.peek() != std::char_traits<char>::eof()) {
    throw std::runtime_error(path + ": expected exactly " + std::to_string(count) +
                             " float32 values");
  }
  return data;
}

int run(int argc, char** argv) {
  bool plain = argc > 1 && std::string(argv[1]) == "--plain";
  if (plain) {
    --argc;
    ++argv;
  }
  if (argc < 3) {
    std::cerr << "usage: ort_run [--plain] MODEL.onnx OUT_DIR NAME=FILE.f32 ...\n";
    return 2;
  }
  std::map<std::string, std::string> files;
  for (int i = 3; i < argc; ++i) {
    std::string arg = argv[i];
    auto eq = arg.find('=');
    if (eq == std::string::npos) {
      std::cerr << "ort_run: argument without '=': " << arg << "\n";
      return 2;
    }
    files[arg.substr(0, eq)] = arg.substr(eq + 1);
  }

  Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "ort_run");
  Ort::SessionOptions options;
  if (plain) {
    options.SetIntraOpNumThreads(1);
    options.SetGraphOptimizationLevel(ORT_DISABLE_ALL);
  } else {
    options.SetIntraOpNumThreads(static_cast<int>(std::thread::hardware_concurrency()));
  }
  Ort::Session session(env, argv[1], options);
  Ort::AllocatorWithDefaultOptions allocator;
  auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);

  std::vector<std::string> inputNames;
  std::vector<std::vector<float>> buffers;
  std::vector<Ort::Value> inputs;
  for (size_t i = 0; i < session.GetInputCount(); ++i) {
    std::string name = session.GetInputNameAllocated(i, allocator).get();
    auto shape = session.GetInputTypeInfo(i).GetTensorTypeAndShapeInfo().GetShape();
    size_t count = 1;
    for (auto d : shape) count *= static_cast<size_t>(d);
    auto file = files.find(name);
    if (file == files.end()) {
      std::cerr << "ort_run: no file for input " << name << "\n";
      return 2;
    }
    buffers.push_back(readFloats(file->second, count));
    inputs.push_back(Ort::Value::CreateTensor<float>(memory, buffers.back().data(), count,
                                                     shape.data(), shape.size()));
    inputNames.push_back(name);
  }
  std::vector<std::string> outputNames;
  for (size_t i = 0; i < session.GetOutputCount(); ++i) {
    outputNames.push_back(session.GetOutputNameAllocated(i, allocator).get());
  }
  std::vector<const char*> in, out;
  for (auto& n : inputNames) in.push_back(n.c_str());
  for (auto& n : outputNames) out.push_back(n.c_str());

  auto results = session.Run(Ort::RunOptions{nullptr}, in.data(), inputs.data(), in.size(),
                             out.data(), out.size());
  for (size_t i = 0; i < results.size(); ++i) {
    auto info = results[i].GetTensorTypeAndShapeInfo();
    std::ofstream file(std::string(argv[2]) + "/" + outputNames[i] + ".f32", std::ios::binary);
    file.write(reinterpret_cast<const char*>(results[i].GetTensorData<float>()),
               static_cast<std::streamsize>(info.GetElementCount() * sizeof(float)));
    std::cout << outputNames[i] << " ";
    auto shape = info.GetShape();
    for (size_t d = 0; d < shape.size(); ++d) std::cout << (d ? "x" : "") << shape[d];
    std::cout << "\n";
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "ort_run: " << e.what() << "\n";
    return 1;
  }
}
