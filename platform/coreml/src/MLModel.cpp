/*
 * Loads a compiled model folder and runs predictions on it. Loading reads and parses the folder's
 * description, opens the network with ONNX Runtime, and checks each described input, output and
 * constant against the network's tensors. It then builds per-feature slots with preallocated
 * tensor memory. A prediction runs under one lock. It turns each provided feature into an input
 * tensor, in place when types and layout match and through staging memory otherwise, and appends
 * the constants. Outputs are bound either straight into pooled multi-arrays or into staging, the
 * session runs, and staged results are converted into arrays or pooled pixel buffers. Slots point
 * into the description owned by the same Impl.
 */
#include "coreml/MLModel.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <onnxruntime_cxx_api.h>

#include "Float16.h"
#include "ImageTensor.h"
#include "coreml/MLModelError.h"
#include "coreml/MLMultiArray.h"
#include "foundation/Progress.h"

namespace coreml {

namespace {

namespace fs = std::filesystem;
using foundation::Error;
using foundation::Result;
using ElementType = ONNXTensorElementDataType;

// Largest description file read; real ones are a few kilobytes.
constexpr std::uintmax_t kMaxDescriptionBytes = 1 << 20;
// Output arrays kept per multi-array output for reuse: one held by the caller as state, one
// being written.
constexpr std::size_t kArrayPoolSize = 2;

// Formats a shape for error messages and shows negative dimensions as "?", so {1, -1, 224} gives
// "(1 x ? x 224)".
std::string shapeText(const std::vector<std::int64_t>& shape) {
  std::string text;
  for (std::size_t i = 0; i < shape.size(); ++i)
    text += (i ? " x " : "") + (shape[i] < 0 ? std::string("?") : std::to_string(shape[i]));
  return "(" + text + ")";
}

// Element count of a shape, for example {2, 3, 4} gives 24. An empty shape gives 1, a single
// element.
std::size_t product(const std::vector<std::int64_t>& shape) {
  std::size_t n = 1;
  for (auto d : shape) n *= static_cast<std::size_t>(d);
  return n;
}

// Float16 maps to the network's half type, and every other description type maps to float32.
ElementType networkElementType(MLMultiArrayDataType type) {
  return type == MLMultiArrayDataType::Float16 ? ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16
                                               : ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
}

// Bytes per element: half is 2, and any other type is counted as 4.
std::size_t elementBytes(ElementType type) {
  return type == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16 ? 2 : 4;
}

// A 64-byte aligned block of tensor memory, made once and reused for every prediction.
class TensorStorage {
 public:
  // Default storage has no memory and zero bytes, as kept by slots that never need staging or
  // zeros.
  TensorStorage() = default;
  TensorStorage(ElementType type, std::vector<std::int64_t> shape)
      : type_(type), shape_(std::move(shape)), bytes_(product(shape_) * elementBytes(type)) {
    // Memory from the aligned operator new must be released by the matching aligned delete, which
    // the Free deleter supplies.
    data_.reset(static_cast<std::byte*>(::operator new (bytes_, std::align_val_t{64})));
    // Zero-filling lets the zeros storage of an absent optional input serve as is, and leaves
    // constants that get fewer values zero in their tail.
    std::fill_n(data_.get(), bytes_, std::byte{0});
  }
  void* data() const { return data_.get(); }
  ElementType type() const { return type_; }
  const std::vector<std::int64_t>& shape() const { return shape_; }
  // A tensor over this memory; valid while the storage lives.
  Ort::Value tensor(const OrtMemoryInfo* memory) const {
    // Wraps the block without copying, so the runtime reads or writes this memory directly and
    // each prediction reuses it.
    return Ort::Value::CreateTensor(memory, data_.get(), bytes_, shape_.data(), shape_.size(),
                                    type_);
  }

 private:
  struct Free {
    void operator()(std::byte* p) const { ::operator delete (p, std::align_val_t{64}); }
  };
  ElementType type_ = ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
  std::vector<std::int64_t> shape_;
  std::size_t bytes_ = 0;
  std::unique_ptr<std::byte[], Free> data_;
};

// Copies `count` elements between float and half (or alike) buffers, contiguous.
void convertElements(const void* from, MLMultiArrayDataType fromType, void* to, ElementType toType,
                     std::size_t count) {
  // Equal widths copy raw bytes, e.g. 3 float32 elements copy 12 bytes. Otherwise each element is
  // converted between half and float.
  const bool fromHalf = fromType == MLMultiArrayDataType::Float16;
  const bool toHalf = toType == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16;
  if (fromHalf == toHalf) {
    std::copy_n(static_cast<const std::byte*>(from), count * (fromHalf ? 2 : 4),
                static_cast<std::byte*>(to));
  } else if (fromHalf) {
    for (std::size_t i = 0; i < count; ++i)
      static_cast<float*>(to)[i] = detail::halfToFloat(static_cast<const std::uint16_t*>(from)[i]);
  } else {
    for (std::size_t i = 0; i < count; ++i)
      static_cast<std::uint16_t*>(to)[i] = detail::floatToHalf(static_cast<const float*>(from)[i]);
  }
}

// What the network says about one of its inputs or outputs.
struct NetworkTensor {
  // Stays UNDEFINED for a non-tensor input or output, which supportedType then rejects.
  ElementType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  std::vector<std::int64_t> shape;  // -1 (or another negative) for a free dimension
};

// True when `shape` fits the network's shape: same rank, equal where the network's is fixed.
bool fits(const NetworkTensor& network, const std::vector<std::int64_t>& shape) {
  // Against network {1, -1, 3}, shape {1, 5, 3} fits, {1, 5, 4} does not, and {1, 5} fails on
  // rank.
  if (network.shape.size() != shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i)
    if (network.shape[i] >= 0 && network.shape[i] != shape[i]) return false;
  return true;
}

bool supportedType(ElementType type) {
  return type == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT ||
         type == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16;
}

std::string pathOfURL(const std::string& url) {
  constexpr std::string_view scheme = "file://";
  if (url.compare(0, scheme.size(), scheme) == 0) return url.substr(scheme.size());
  return url;
}

// Appends the runtime's exception text to the message.
Error runtimeError(MLModelError code, const std::string& what, const std::exception& e) {
  return makeError(code, what + ": " + e.what());
}

}  // namespace

// How one described input reaches the network.
struct InputSlot {
  // Points into the Impl's description.
  const MLFeatureDescription* feature = nullptr;
  ElementType networkType = ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
  TensorStorage staging;  // images, and arrays that need converting
  TensorStorage zeros;    // absent optional inputs
};

// How one described output comes back.
struct OutputSlot {
  const MLFeatureDescription* feature = nullptr;
  ElementType networkType = ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
  TensorStorage staging;  // images, and arrays that need converting
  // Arrays the network writes into directly, and the pixel buffers of an image output; each
  // handed out and reused once only the pool holds it again.
  std::vector<std::shared_ptr<MLMultiArray>> pool;
  // Holds pixel buffers reused for an image output under the same rule as pool.
  std::vector<corevideo::CVPixelBufferRef> imagePool;
};

struct MLModel::Impl {
  MLModelDescription description;
  MLModelConfiguration configuration;
  Ort::Env env{nullptr};
  Ort::Session session{nullptr};
  Ort::MemoryInfo memory{nullptr};
  std::vector<InputSlot> inputs;
  std::vector<OutputSlot> outputs;
  // Parallel to constantNames: constants[i] feeds the network input constantNames[i] on every run.
  std::vector<TensorStorage> constants;
  std::vector<std::string> constantNames;

  // Guards the staging memory and the array pools; held for a whole prediction.
  mutable std::mutex predictionLock;

  Result<std::shared_ptr<MLFeatureProvider>> predict(const MLFeatureProvider& input,
                                                     const std::set<std::string>& wanted);
  // A pooled array free for writing, or a new one; null when memory runs out.
  std::shared_ptr<MLMultiArray> freeArray(OutputSlot& slot);
  // A pooled pixel buffer of the slot's image free for writing, or a new one; null when it
  // cannot be made.
  corevideo::CVPixelBufferRef freeImage(OutputSlot& slot);
};

std::shared_ptr<MLMultiArray> MLModel::Impl::freeArray(OutputSlot& slot) {
  // A use count of 1 means only the pool holds the array, so no earlier result still refers to it
  // and it can be overwritten.
  for (const auto& array : slot.pool)
    if (array.use_count() == 1) return array;
  const auto& c = slot.feature->multiArrayConstraint;
  auto made = MLMultiArray::initWithShape(c.shape, c.dataType);
  if (!made) return nullptr;
  // The pool grows to kArrayPoolSize. Past that, while both pooled arrays are held elsewhere, each
  // prediction makes a fresh array the pool never keeps.
  if (slot.pool.size() < kArrayPoolSize) slot.pool.push_back(*made);
  return *made;
}

corevideo::CVPixelBufferRef MLModel::Impl::freeImage(OutputSlot& slot) {
  for (const auto& buffer : slot.imagePool)
    if (buffer.use_count() == 1) return buffer;
  const auto& image = slot.feature->imageConstraint;
  corevideo::CVPixelBufferRef made;
  // The buffer gets the constraint's size and pixel format, which tensorToImage requires.
  if (corevideo::CVPixelBufferCreate(nullptr, std::size_t(image.pixelsWide),
                                     std::size_t(image.pixelsHigh), image.pixelFormatType, nullptr,
                                     &made) != corevideo::kCVReturnSuccess)
    return nullptr;
  if (slot.imagePool.size() < kArrayPoolSize) slot.imagePool.push_back(made);
  return made;
}

Result<std::shared_ptr<MLFeatureProvider>> MLModel::Impl::predict(
    const MLFeatureProvider& provider, const std::set<std::string>& wanted) {
  // Staging memory and pools belong to the slots, so two concurrent predictions would overwrite
  // each other's tensors without this lock.
  std::lock_guard guard(predictionLock);
  // An unknown requested output name fails before any input is converted.
  for (const auto& name : wanted)
    if (std::none_of(outputs.begin(), outputs.end(),
                     [&](const OutputSlot& slot) { return slot.feature->name == name; }))
      return makeError(MLModelError::FeatureType, "The model has no output " + name + ".");
  // The name set is read once, so featureValueForName is called only for names the provider has.
  const std::set<std::string> offered = provider.featureNames();

  std::vector<const char*> names;
  std::vector<Ort::Value> values;
  // The feature values read, kept alive until the run is over (the network reads arrays in
  // place).
  std::vector<MLFeatureValue> held;
  for (auto& slot : inputs) {
    const MLFeatureDescription& f = *slot.feature;
    std::optional<MLFeatureValue> value;
    if (offered.count(f.name)) value = provider.featureValueForName(f.name);
    // The name is pushed before the checks. names and values grow in step, so index i pairs them
    // for Run.
    names.push_back(f.name.c_str());
    if (!value) {
      if (!f.isOptional)
        return makeError(MLModelError::FeatureType,
                         "Feature " + f.name + " is required but not specified.");
      // The zero tensor has zerosWhenAbsentShape, which can differ from the feature's shape.
      values.push_back(slot.zeros.tensor(memory));
      continue;
    }
    if (value->type() != f.type)
      return makeError(MLModelError::FeatureType, "Feature " + f.name + " has the wrong type.");
    // The held copies keep buffers and arrays alive, since arrays fed in place are read during
    // session.Run.
    held.push_back(*value);
    if (f.type == MLFeatureType::Image) {
      corevideo::CVPixelBuffer& buffer = *value->imageBufferValue();
      const auto& image = f.imageConstraint;
      // imageToTensor needs the constraint's size and format, so both are checked first.
      if (std::int64_t(buffer.width()) != image.pixelsWide ||
          std::int64_t(buffer.height()) != image.pixelsHigh)
        return makeError(MLModelError::FeatureType,
                         "Image size " + std::to_string(buffer.width()) + " x " +
                             std::to_string(buffer.height()) + " of feature " + f.name +
                             " is not the model's " + std::to_string(image.pixelsWide) + " x " +
                             std::to_string(image.pixelsHigh) + ".");
      if (buffer.pixelFormatType() != image.pixelFormatType)
        return makeError(MLModelError::FeatureType,
                         "Image of feature " + f.name + " has the wrong pixel format.");
      // Fills staging in the network's element type, with half written as raw 16-bit words.
      if (slot.networkType == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16)
        detail::imageToTensor(buffer, image, static_cast<std::uint16_t*>(slot.staging.data()));
      else
        detail::imageToTensor(buffer, image, static_cast<float*>(slot.staging.data()));
      values.push_back(slot.staging.tensor(memory));
      continue;
    }
    MLMultiArray& array = *value->multiArrayValue();
    // The shape must equal the description's exactly, even where the network's dimension is free.
    if (array.shape() != f.multiArrayConstraint.shape)
      return makeError(MLModelError::FeatureType,
                       "MultiArray shape " + shapeText(array.shape()) + " of feature " + f.name +
                           " does not match the shape " + shapeText(f.multiArrayConstraint.shape) +
                           " specified in the model description.");
    // Feeding in place needs three things: the described data type, a network type equal to the
    // slot's, and contiguous memory. Anything else goes through staging.
    if (array.dataType() == f.multiArrayConstraint.dataType &&
        networkElementType(array.dataType()) == slot.networkType && array.isContiguous()) {
      // The network only reads its inputs: feed the array's memory in place.
      values.push_back(Ort::Value::CreateTensor(
          memory, array.dataPointer(), array.count() * elementSize(array.dataType()),
          array.shape().data(), array.shape().size(), slot.networkType));
    } else {
      // Contiguous arrays convert in bulk. Strided ones are read one logical index at a time
      // through objectAtIndexedSubscript.
      if (array.isContiguous()) {
        convertElements(array.dataPointer(), array.dataType(), slot.staging.data(),
                        slot.networkType, array.count());
      } else {
        const bool half = slot.networkType == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16;
        for (std::size_t i = 0; i < array.count(); ++i) {
          const auto v = static_cast<float>(array.objectAtIndexedSubscript(i));
          if (half)
            static_cast<std::uint16_t*>(slot.staging.data())[i] = detail::floatToHalf(v);
          else
            static_cast<float*>(slot.staging.data())[i] = v;
        }
      }
      values.push_back(slot.staging.tensor(memory));
    }
  }
  // Constants follow the features, and their names and tensors are appended in the same order.
  for (std::size_t i = 0; i < constants.size(); ++i) {
    names.push_back(constantNames[i].c_str());
    values.push_back(constants[i].tensor(memory));
  }

  // The slots fetched, in the order of outputNames.
  std::vector<OutputSlot*> fetched;
  std::vector<const char*> outputNames;
  std::vector<Ort::Value> outputValues;
  std::vector<std::shared_ptr<MLMultiArray>> outputArrays;
  // An empty wanted set fetches every described output. A nonempty one fetches only the outputs it
  // names.
  for (auto& slot : outputs) {
    const MLFeatureDescription& f = *slot.feature;
    if (!wanted.empty() && !wanted.count(f.name)) continue;
    fetched.push_back(&slot);
    outputNames.push_back(f.name.c_str());
    std::shared_ptr<MLMultiArray> array;
    if (f.type == MLFeatureType::MultiArray) {
      // Each multi-array output takes an array from the pool, even when staging fills it after the
      // run.
      array = freeArray(slot);
      if (!array)
        return makeError(MLModelError::Generic, "Out of memory for output " + f.name + ".");
    }
    // Binding the array directly lets the network write its result there. Image outputs have no
    // array and use staging, as do arrays whose element type differs from the network's.
    if (array && networkElementType(array->dataType()) == slot.networkType) {
      outputValues.push_back(Ort::Value::CreateTensor(
          memory, array->dataPointer(), array->count() * elementSize(array->dataType()),
          array->shape().data(), array->shape().size(), slot.networkType));
    } else {
      outputValues.push_back(slot.staging.tensor(memory));
    }
    // outputArrays stays index-aligned with fetched, holding null for image outputs.
    outputArrays.push_back(std::move(array));
  }

  try {
    {
      const foundation::Progress::Unmeasured pass;  // the runtime reports nothing within a pass
      session.Run(Ort::RunOptions{nullptr}, names.data(), values.data(), values.size(),
                  outputNames.data(), outputValues.data(), outputValues.size());
    }
    foundation::reportProgress();  // the model's pass, one step of the request's work
  } catch (const Ort::Exception& e) {
    // Runtime failures become Generic errors. The lock is released on return, and the pools are
    // unchanged apart from any arrays just added.
    return runtimeError(MLModelError::Generic, "The prediction failed", e);
  }

  // The transparent comparator lets the provider look values up by string_view.
  std::map<std::string, MLFeatureValue, std::less<>> results;
  for (std::size_t i = 0; i < fetched.size(); ++i) {
    OutputSlot& slot = *fetched[i];
    const MLFeatureDescription& f = *slot.feature;
    if (f.type == MLFeatureType::MultiArray) {
      MLMultiArray& array = *outputArrays[i];
      // A staged array converts from the network's element type into the array's.
      if (networkElementType(array.dataType()) != slot.networkType)
        convertElements(slot.staging.data(),
                        slot.networkType == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16
                            ? MLMultiArrayDataType::Float16
                            : MLMultiArrayDataType::Float32,
                        array.dataPointer(), networkElementType(array.dataType()), array.count());
      results.emplace(f.name, MLFeatureValue::featureValueWithMultiArray(outputArrays[i]));
      continue;
    }
    const auto& image = f.imageConstraint;
    // Every pixel is written below, so a reused buffer shows nothing of its last frame.
    corevideo::CVPixelBufferRef buffer = freeImage(slot);
    if (!buffer)
      return makeError(MLModelError::Generic, "No pixel buffer for output " + f.name + ".");
    if (slot.networkType == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16)
      detail::tensorToImage(static_cast<const std::uint16_t*>(slot.staging.data()), image, *buffer);
    else
      detail::tensorToImage(static_cast<const float*>(slot.staging.data()), image, *buffer);
    // The pooled buffer is shared with the caller, so the pool skips it until the caller lets go.
    results.emplace(f.name, MLFeatureValue::featureValueWithPixelBuffer(std::move(buffer)));
  }
  return std::shared_ptr<MLFeatureProvider>(
      std::make_shared<MLDictionaryFeatureProvider>(std::move(results)));
}

namespace {

// The network's inputs or outputs by name.
std::map<std::string, NetworkTensor> networkTensors(const Ort::Session& session, bool inputs) {
  std::map<std::string, NetworkTensor> tensors;
  Ort::AllocatorWithDefaultOptions allocator;
  const std::size_t count = inputs ? session.GetInputCount() : session.GetOutputCount();
  for (std::size_t i = 0; i < count; ++i) {
    auto name = inputs ? session.GetInputNameAllocated(i, allocator)
                       : session.GetOutputNameAllocated(i, allocator);
    Ort::TypeInfo info = inputs ? session.GetInputTypeInfo(i) : session.GetOutputTypeInfo(i);
    NetworkTensor tensor;
    if (info.GetONNXType() == ONNX_TYPE_TENSOR) {
      auto shape = info.GetTensorTypeAndShapeInfo();
      tensor.type = shape.GetElementType();
      tensor.shape = shape.GetShape();
    }
    // The allocated name is copied into the map key before its holder frees it at the end of the
    // iteration.
    tensors.emplace(name.get(), std::move(tensor));
  }
  return tensors;
}

// Image features use the constraint's tensor shape, and arrays use their declared shape.
std::vector<std::int64_t> featureShape(const MLFeatureDescription& f) {
  return f.type == MLFeatureType::Image ? f.imageConstraint.tensorShape()
                                        : f.multiArrayConstraint.shape;
}

// Checks one feature against the network tensor it names.
std::optional<Error> checkFeature(const MLFeatureDescription& f,
                                  const std::map<std::string, NetworkTensor>& tensors,
                                  const char* direction) {
  // The checks run in order: the tensor exists, it is float32 or float16, an image's element type
  // matches, the shape fits, and an optional's zeros shape fits. The first failure is returned.
  auto it = tensors.find(f.name);
  if (it == tensors.end())
    return makeError(MLModelError::Parameters, std::string("The network has no ") + direction +
                                                   " \"" + f.name + "\" for feature " + f.name +
                                                   ".");
  const NetworkTensor& t = it->second;
  if (!supportedType(t.type))
    return makeError(MLModelError::Parameters, std::string("The network ") + direction + " \"" +
                                                   f.name +
                                                   "\" is not a float32 or float16 tensor.");
  // An image's conversion writes exactly the constraint's element type, so it must equal the
  // network's. Arrays may differ and are converted at each prediction.
  if (f.type == MLFeatureType::Image && networkElementType(f.imageConstraint.elementType) != t.type)
    return makeError(MLModelError::Parameters,
                     "The element type of image " + f.name + " is not the network's.");
  if (!fits(t, featureShape(f)))
    return makeError(MLModelError::Parameters,
                     "Feature " + f.name + " of shape " + shapeText(featureShape(f)) +
                         " does not match the network's " + shapeText(t.shape) + ".");
  // An optional input also checks the shape of the zeros fed when it is absent.
  if (f.isOptional && !fits(t, f.zerosWhenAbsentShape))
    return makeError(MLModelError::Parameters, "The zeros for an absent " + f.name + " of shape " +
                                                   shapeText(f.zerosWhenAbsentShape) +
                                                   " do not match the network's " +
                                                   shapeText(t.shape) + ".");
  return std::nullopt;
}

Result<std::string> readDescription(const fs::path& file) {
  std::error_code ec;
  // The size is checked before reading, so a file over kMaxDescriptionBytes is never loaded.
  const auto size = fs::file_size(file, ec);
  if (ec)
    return makeError(MLModelError::IO,
                     "The model has no readable " + file.filename().string() + ".");
  if (size > kMaxDescriptionBytes)
    return makeError(MLModelError::Parameters, "The model description is too large.");
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // A stream failure after the copy means the read did not complete.
  if (!in) return makeError(MLModelError::IO, "The model description cannot be read.");
  return text.str();
}

}  // namespace

Result<std::shared_ptr<MLModel>> MLModel::modelWithContentsOfURL(
    const std::string& url, const MLModelConfiguration& configuration) {
  // Accepts either a file URL or a bare path to the compiled folder.
  const fs::path folder = pathOfURL(url);
  std::error_code ec;
  if (folder.empty() || !fs::is_directory(folder, ec))
    return makeError(MLModelError::IO, "No compiled model folder at " + folder.string() + ".");
  auto text = readDescription(folder / kModelDescriptionFileName);
  if (!text) return text.error();
  auto description = parseModelDescription(*text);
  if (!description) return description.error();
  const fs::path network = folder / description->networkFile;
  if (!fs::is_regular_file(network, ec))
    return makeError(MLModelError::IO,
                     "The model has no network file " + description->networkFile + ".");

  auto impl = std::make_unique<Impl>();
  impl->description = std::move(description).value();
  impl->configuration = configuration;
  // Any runtime exception while making the environment, session or memory info becomes a
  // Parameters error.
  try {
    impl->env = Ort::Env(ORT_LOGGING_LEVEL_FATAL, "coreml");
    // No session or run of ours is reported, even in a process that left the runtime's
    // telemetry on (see RuntimeTelemetry.h).
    impl->env.DisableTelemetryEvents();
    Ort::SessionOptions options;
    // hardware_concurrency may report 0, and the max keeps at least one intra-op thread.
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    options.SetIntraOpNumThreads(static_cast<int>(threads));
    // Operators run one at a time, each parallelised over the intra-op threads.
    options.SetInterOpNumThreads(1);
    options.SetExecutionMode(ORT_SEQUENTIAL);
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    // Workers sleep between runs instead of spinning: the host renders on the same cores.
    options.AddConfigEntry("session.intra_op.allow_spinning", "0");
    {
      // Reading and optimising the network reports nothing while it goes on.
      const foundation::Progress::Unmeasured load;
      impl->session = Ort::Session(impl->env, network.c_str(), options);
    }
    // Describes CPU memory for every tensor made over this code's own buffers.
    impl->memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  } catch (const Ort::Exception& e) {
    return runtimeError(MLModelError::Parameters, "The network cannot be loaded", e);
  }

  const MLModelDescription& d = impl->description;
  std::map<std::string, NetworkTensor> networkInputs, networkOutputs;
  try {
    networkInputs = networkTensors(impl->session, true);
    networkOutputs = networkTensors(impl->session, false);
  } catch (const Ort::Exception& e) {
    return runtimeError(MLModelError::Parameters, "The network cannot be inspected", e);
  }
  // Checks each feature, then each constant, then that each network input is fed by a feature or a
  // constant, so Run is given a value for every network input.
  for (const auto& f : d.inputDescriptions)
    if (auto error = checkFeature(f, networkInputs, "input")) return *error;
  for (const auto& f : d.outputDescriptions)
    if (auto error = checkFeature(f, networkOutputs, "output")) return *error;
  for (const auto& c : d.constants) {
    auto it = networkInputs.find(c.name);
    if (it == networkInputs.end())
      return makeError(MLModelError::Parameters,
                       "The network has no input \"" + c.name + "\" for a constant.");
    if (!supportedType(it->second.type) || !fits(it->second, c.shape))
      return makeError(MLModelError::Parameters,
                       "The constant \"" + c.name + "\" does not match the network.");
  }
  for (const auto& input : networkInputs) {
    const std::string& name = input.first;
    const bool fed = std::any_of(d.inputDescriptions.begin(), d.inputDescriptions.end(),
                                 [&](const auto& f) { return f.name == name; }) ||
                     std::any_of(d.constants.begin(), d.constants.end(),
                                 [&](const auto& c) { return c.name == name; });
    if (!fed)
      return makeError(MLModelError::Parameters,
                       "The network input \"" + name + "\" is neither a feature nor a constant.");
  }

  // Slots are built only after all checks pass, so at() always finds the name here.
  for (const auto& f : d.inputDescriptions) {
    InputSlot slot;
    // Points into impl->description, which stays in place because the Impl is held by unique_ptr.
    slot.feature = &f;
    slot.networkType = networkInputs.at(f.name).type;
    // Inputs always get staging, since any prediction may bring an image or an array that needs
    // converting.
    slot.staging = TensorStorage(slot.networkType, featureShape(f));
    if (f.isOptional) slot.zeros = TensorStorage(slot.networkType, f.zerosWhenAbsentShape);
    impl->inputs.push_back(std::move(slot));
  }
  for (const auto& f : d.outputDescriptions) {
    OutputSlot slot;
    slot.feature = &f;
    slot.networkType = networkOutputs.at(f.name).type;
    // A direct output needs no staging, because the network writes into its pooled arrays.
    const bool direct = f.type == MLFeatureType::MultiArray &&
                        networkElementType(f.multiArrayConstraint.dataType) == slot.networkType;
    if (!direct) slot.staging = TensorStorage(slot.networkType, featureShape(f));
    impl->outputs.push_back(std::move(slot));
  }
  // Each constant is converted once into the network's type. A values list shorter than the shape
  // leaves the remaining elements zero.
  for (const auto& c : d.constants) {
    const ElementType type = networkInputs.at(c.name).type;
    TensorStorage storage(type, c.shape);
    for (std::size_t i = 0; i < c.values.size(); ++i) {
      const auto v = static_cast<float>(c.values[i]);
      if (type == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16)
        static_cast<std::uint16_t*>(storage.data())[i] = detail::floatToHalf(v);
      else
        static_cast<float*>(storage.data())[i] = v;
    }
    impl->constants.push_back(std::move(storage));
    impl->constantNames.push_back(c.name);
  }
  return std::shared_ptr<MLModel>(new MLModel(std::move(impl)));
}

MLModel::MLModel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MLModel::~MLModel() = default;

const MLModelDescription& MLModel::modelDescription() const { return impl_->description; }
const MLModelConfiguration& MLModel::configuration() const { return impl_->configuration; }

// Runtime and allocation exceptions thrown outside predict's own guarded run, such as while making
// tensors, are returned as Generic errors.
Result<std::shared_ptr<MLFeatureProvider>> MLModel::predictionFromFeatures(
    const MLFeatureProvider& input, const MLPredictionOptions& options) const {
  try {
    return impl_->predict(input, options.outputFeatureNames);
  } catch (const Ort::Exception& e) {
    return runtimeError(MLModelError::Generic, "The prediction failed", e);
  } catch (const std::bad_alloc& e) {
    return runtimeError(MLModelError::Generic, "The prediction failed", e);
  }
}

}  // namespace coreml
