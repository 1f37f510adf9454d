#include "inference/InferenceONNX.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <unordered_map>

#include <onnxruntime_cxx_api.h>
#include <onnxruntime_session_options_config_keys.h>
#include <plog/Log.h>

#if defined(__linux__)
#include <dlfcn.h>
#include <filesystem>
#endif

#include "diagnostics/Profiler.h"

#if defined(__APPLE__)
extern "C" OrtStatus* ORT_API_CALL OrtSessionOptionsAppendExecutionProvider_CoreML(OrtSessionOptions* options, uint32_t coreml_flags);
#endif

namespace
{
// Where the Android package that ships the QNN libraries unpacks them; the runtime and the DSP loader
// look there through the two library path variables.
const std::string qnnLibraryFolder = "/data/data/com.tarvex.marlune/cache/";

OrtStatus* appendCoreML(OrtSessionOptions* options)
{
#if defined(__APPLE__)
    return OrtSessionOptionsAppendExecutionProvider_CoreML(options, 0);
#else
    // No CoreML entry point outside Apple platforms: report what a failed append would report.
    (void)options;
    return Ort::GetApi().CreateStatus(ORT_NOT_IMPLEMENTED, "CoreML execution provider is only available on Apple platforms");
#endif
}

void setEnvironmentVariable(const char* name, const std::string& value)
{
#if defined(_WIN32)
    _putenv_s(name, value.c_str());
#else
    setenv(name, value.c_str(), 1);
#endif
}

/** The library a provider lives in when the runtime loads it on demand, or nothing when it is built in. */
std::optional<std::string> providerLibrary(const std::string& name)
{
    if (name == "CUDAExecutionProvider")
        return "libonnxruntime_providers_cuda.so";
    if (name == "ROCmExecutionProvider")
        return "libonnxruntime_providers_rocm.so";
    if (name == "TensorrtExecutionProvider")
        return "libonnxruntime_providers_tensorrt.so";
    return std::nullopt;
}

/**
 * The runtime lists the providers it was built with, not the ones it can load: a CPU-only machine
 * running a GPU-enabled build lists CUDA and then fails to load its library with an error. A provider
 * that lives in a library of its own is only worth trying when that library sits beside the runtime,
 * where the runtime looks for it.
 */
bool providerInstalled(const std::string& name)
{
    const auto library = providerLibrary(name);
    if (!library)
        return true;
#if defined(__linux__)
    Dl_info info{};
    if (dladdr(reinterpret_cast<const void*>(&OrtGetApiBase), &info) == 0 || info.dli_fname == nullptr)
        return false;
    std::error_code error;
    const auto folder = std::filesystem::path(info.dli_fname).parent_path();
    return std::filesystem::exists(folder / *library, error) && std::filesystem::exists(folder / "libonnxruntime_providers_shared.so", error);
#else
    return true;
#endif
}

/** Configures options for the named provider; false when this backend has no branch for it. */
bool appendProvider(Ort::SessionOptions& options, const std::string& name)
{
    if (name == "CoreMLExecutionProvider")
    {
        // The status is deliberately not examined: the session is created with the options as they stand.
        if (OrtStatus* status = appendCoreML(options))
            Ort::GetApi().ReleaseStatus(status);
        return true;
    }
    if (name == "CUDAExecutionProvider")
    {
        options.AppendExecutionProvider_CUDA(OrtCUDAProviderOptions{});
        return true;
    }
    if (name == "ROCmExecutionProvider")
    {
        options.AppendExecutionProvider_ROCM(OrtROCMProviderOptions{});
        return true;
    }
    if (name == "QNNExecutionProvider")
    {
        setEnvironmentVariable("LD_LIBRARY_PATH", qnnLibraryFolder);
        setEnvironmentVariable("ADSP_LIBRARY_PATH", qnnLibraryFolder);
        options.AppendExecutionProvider("QNN", std::unordered_map<std::string, std::string>{{"backend_path", qnnLibraryFolder + "/libQnnHtp.so"}});
        return true;
    }
    return false;
}

/** The runtime's environment for a session. The runtime keeps one environment per process and hands
    every later request the one that exists, so the shared pool is there only when the first
    environment of the process asked for it (otherwise see cpuSession). */
Ort::Env makeEnvironment(const NetworkThreading& threading)
{
    if (!threading.sharedPool)
        return Ort::Env(ORT_LOGGING_LEVEL_WARNING, "");
    Ort::ThreadingOptions pool;
    pool.SetGlobalIntraOpNumThreads(threading.intraOpThreads);
    pool.SetGlobalInterOpNumThreads(1);
    pool.SetGlobalSpinControl(threading.spinning ? 1 : 0);
    return Ort::Env(pool, ORT_LOGGING_LEVEL_WARNING, "");
}

std::int64_t elementCountOf(const std::vector<std::int64_t>& dims)
{
    std::int64_t count = 1;
    for (const auto dim : dims)
        count *= dim;
    return count;
}

// The separator tensor's time axis (frames per segment). A model exported with it left free runs
// segments of any length: the plug-in's Live setting runs the same network on a shorter segment.
constexpr std::size_t timeAxis = 2;

/** Four dimensions, all fixed but the time axis. */
bool hasFreeTimeAxis(const std::vector<std::int64_t>& dims)
{
    if (dims.size() != 4 || dims[timeAxis] > 0)
        return false;
    for (std::size_t i = 0; i < dims.size(); ++i)
        if (i != timeAxis && dims[i] <= 0)
            return false;
    return true;
}

/** True when a model tensor of these dimensions exchanges exactly the caller's shape. */
bool fitsShape(const std::vector<std::int64_t>& dims, const Shape& expected)
{
    if (!hasFreeTimeAxis(dims))
        return std::all_of(dims.begin(), dims.end(), [](std::int64_t dim) { return dim > 0; }) &&
               static_cast<std::uint64_t>(elementCountOf(dims)) == expected.elementCount();
    for (std::size_t i = 0; i < dims.size(); ++i)
        if (i != timeAxis && static_cast<std::uint64_t>(dims[i]) != expected.dims[i])
            return false;
    return expected.dims[timeAxis] > 0;
}

std::string describe(const std::vector<std::int64_t>& dims)
{
    std::ostringstream text;
    for (std::size_t i = 0; i < dims.size(); ++i)
        text << (i == 0 ? "" : "x") << (dims[i] < 0 ? std::string("?") : std::to_string(dims[i]));
    return text.str();
}

std::string describe(const Shape& shape)
{
    return describe(std::vector<std::int64_t>(std::begin(shape.dims), std::end(shape.dims)));
}

/** ONNX Runtime backend: one session over a model loaded from memory, run over caller-owned buffers. */
class InferenceONNXImpl final : public IInference
{
public:
    InferenceONNXImpl(const std::uint8_t* data, std::size_t size, const std::string& preferred,
                      const std::optional<std::vector<std::string>>& injectedProviders, const std::optional<Shape>& expected,
                      const NetworkThreading& threading = {})
        : environment(makeEnvironment(threading)), threading(threading)
    {
        PLOG_INFO << "[INFERENCE_onnx] Create Inference ONNX";
        try
        {
            createSession(data, size, preferred, injectedProviders ? *injectedProviders : Ort::GetAvailableProviders());
        }
        catch (const std::exception& e)
        {
            PLOG_ERROR << "[INFERENCE_onnx] Failed to initialize ONNX session: " << e.what();
            throw;
        }
        readInterface();
        if (expected)
            checkInterface(*expected);
    }

    /** Throws std::runtime_error unless the model records exactly this framing. */
    void checkFraming(const ModelConfig& framing) const
    {
        const struct
        {
            const std::string& key;
            std::size_t expected;
        } entries[] = {{framingKeyFftSize, framing.fftSize},
                       {framingKeyHopSize, framing.hopSize},
                       {framingKeySegmentFrames, framing.segmentFrames},
                       {framingKeySampleRate, framing.sampleRate}};
        const Ort::ModelMetadata metadata = session->GetModelMetadata();
        Ort::AllocatorWithDefaultOptions allocator;
        for (const auto& entry : entries)
        {
            const Ort::AllocatedStringPtr value = metadata.LookupCustomMetadataMapAllocated(entry.key.c_str(), allocator);
            const std::string recorded = value ? value.get() : "";
            if (recorded == std::to_string(entry.expected))
                continue;
            // The recorded segment is the one it was trained on; a free time axis runs any other too.
            if (entry.key == framingKeySegmentFrames && !recorded.empty() && freeTimeAxis)
                continue;
            const std::string message =
                recorded.empty() ? "the model does not record its framing (" + entry.key + "); the engine frames with " +
                                       std::to_string(entry.expected)
                                 : "the model was trained with " + entry.key + " " + recorded + ", the engine frames with " +
                                       std::to_string(entry.expected);
            PLOG_ERROR << "[INFERENCE_onnx] " << message;
            throw std::runtime_error(message);
        }
    }

    bool run(const float* input, float* output, const Shape& shape) override
    {
        const std::size_t byteLength = shape.elementCount() * sizeof(float);
        const auto memory = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeCPU);
        // The runtime only reads the input tensor; the cast is what its C API requires.
        // A model with a free time axis takes the caller's segment length; a fixed one its own dimensions.
        const std::array<std::int64_t, 4> callerDims{std::int64_t(shape.dims[0]), std::int64_t(shape.dims[1]),
                                                     std::int64_t(shape.dims[2]), std::int64_t(shape.dims[3])};
        const std::int64_t* inShape = freeTimeAxis ? callerDims.data() : inputDims.data();
        const std::int64_t* outShape = freeTimeAxis ? callerDims.data() : outputDims.data();
        const std::size_t inRank = freeTimeAxis ? callerDims.size() : inputDims.size();
        const std::size_t outRank = freeTimeAxis ? callerDims.size() : outputDims.size();
        auto inputTensor = Ort::Value::CreateTensor(memory, const_cast<float*>(input), byteLength, inShape, inRank,
                                                    ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
        auto outputTensor = Ort::Value::CreateTensor(memory, output, byteLength, outShape, outRank,
                                                     ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
        const Ort::RunOptions runOptions;
        const char* inputNames[] = {inputName.c_str()};
        const char* outputNames[] = {outputName.c_str()};
        try
        {
            Profiler profiler("Inference ONNX run");
            session->Run(runOptions, inputNames, &inputTensor, 1, outputNames, &outputTensor, 1);
        }
        catch (const std::exception& e)
        {
            // The output holds whatever the runtime left there: not a result.
            PLOG_ERROR << "[INFERENCE_onnx] Exception during inference: " << e.what();
            return false;
        }
        return true;
    }

private:
    void createSession(const std::uint8_t* data, std::size_t size, const std::string& preferred, const std::vector<std::string>& available)
    {
        for (const auto& name : available)
            PLOG_INFO << "[INFERENCE_onnx] Available Provider: " << name;

        for (const auto& name : InferenceONNX::providerPriority(preferred))
        {
            if (std::find(available.begin(), available.end(), name) == available.end())
                continue;
            if (name == "CPUExecutionProvider")
                break;
            if (!providerInstalled(name))
            {
                PLOG_INFO << "[INFERENCE_onnx] Not installed, skipped: " << name;
                continue;
            }

            Ort::SessionOptions options = sessionOptions();
            PLOG_INFO << "[INFERENCE_onnx] Append execution provider: " << name;
            try
            {
                if (!appendProvider(options, name))
                {
                    PLOG_WARNING << "[INFERENCE_onnx] Unknown EP: " << name;
                    continue;
                }
                session = std::make_unique<Ort::Session>(environment, data, size, options);
                return;
            }
            catch (const Ort::Exception& e)
            {
                PLOG_ERROR << "[INFERENCE_onnx] Failed to init backend: " << e.what();
            }
        }
        session = cpuSession(data, size);
    }

    std::unique_ptr<Ort::Session> cpuSession(const std::uint8_t* data, std::size_t size)
    {
        try
        {
            return std::make_unique<Ort::Session>(environment, data, size, sessionOptions());
        }
        catch (const Ort::Exception& e)
        {
            if (!threading.sharedPool)
                throw;
            // The process's environment was made without the pool (by a session alive before this
            // one that did not ask for it): compute on the calling thread alone rather than not at all.
            PLOG_WARNING << "[INFERENCE_onnx] No shared pool in this process (" << e.what() << "); one thread of its own";
            threading = NetworkThreading{.intraOpThreads = 1, .spinning = threading.spinning, .sharedPool = false};
            return std::make_unique<Ort::Session>(environment, data, size, sessionOptions());
        }
    }

    Ort::SessionOptions sessionOptions() const
    {
        Ort::SessionOptions options;
        if (threading.sharedPool)
            options.DisablePerSessionThreads();
        else if (threading.intraOpThreads > 0)
            options.SetIntraOpNumThreads(threading.intraOpThreads);
        if (!threading.spinning)
        {
            options.AddConfigEntry(kOrtSessionOptionsConfigAllowIntraOpSpinning, "0");
            options.AddConfigEntry(kOrtSessionOptionsConfigAllowInterOpSpinning, "0");
        }
        return options;
    }

    void readInterface()
    {
        Ort::AllocatorWithDefaultOptions allocator;
        inputName = session->GetInputNameAllocated(0, allocator).get();
        outputName = session->GetOutputNameAllocated(0, allocator).get();
        inputDims = session->GetInputTypeInfo(0).GetTensorTypeAndShapeInfo().GetShape();
        outputDims = session->GetOutputTypeInfo(0).GetTensorTypeAndShapeInfo().GetShape();
        freeTimeAxis = hasFreeTimeAxis(inputDims) && hasFreeTimeAxis(outputDims);
    }

    /** Rejects here what run would otherwise only find out on the worker thread, or never. */
    void checkInterface(const Shape& expected) const
    {
        const auto inputType = session->GetInputTypeInfo(0).GetTensorTypeAndShapeInfo().GetElementType();
        const auto outputType = session->GetOutputTypeInfo(0).GetTensorTypeAndShapeInfo().GetElementType();
        checkTensor("input", inputName, inputType, inputDims, expected);
        checkTensor("output", outputName, outputType, outputDims, expected);
    }

    static void checkTensor(const char* role, const std::string& name, ONNXTensorElementDataType type, const std::vector<std::int64_t>& dims,
                            const Shape& expected)
    {
        std::string problem;
        if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
            problem = "is not a 32-bit float tensor";
        else if (hasFreeTimeAxis(dims))
        {
            if (!fitsShape(dims, expected))
                problem = "has dimensions " + describe(dims);
        }
        else if (std::any_of(dims.begin(), dims.end(), [](std::int64_t dim) { return dim <= 0; }))
            problem = "has dimensions " + describe(dims) + " that are not all fixed and positive";
        else if (!fitsShape(dims, expected))
            problem = "has dimensions " + describe(dims) + " (" + std::to_string(elementCountOf(dims)) + " elements)";
        if (problem.empty())
            return;

        const std::string message = std::string("[INFERENCE_onnx] Model ") + role + " '" + name + "' " + problem + ", but the caller exchanges " +
                                    describe(expected) + " (" + std::to_string(expected.elementCount()) + " floats)";
        PLOG_ERROR << message;
        throw std::runtime_error(message);
    }

    Ort::Env environment;
    NetworkThreading threading;
    std::unique_ptr<Ort::Session> session;
    std::string inputName;
    std::string outputName;
    std::vector<std::int64_t> inputDims;
    std::vector<std::int64_t> outputDims;
    bool freeTimeAxis = false; // both tensors take any segment length
};
} // namespace

namespace InferenceONNX
{
std::vector<std::string> providerPriority(const std::string& preferred)
{
    std::vector<std::string> priority{"DmlExecutionProvider",    "QNNExecutionProvider",    "CUDAExecutionProvider",
                                      "ROCmExecutionProvider",   "CoreMLExecutionProvider", "CPUExecutionProvider"};
    if (!preferred.empty())
    {
        std::erase(priority, preferred);
        priority.insert(priority.begin(), preferred);
    }
    return priority;
}

std::shared_ptr<IInference> create(const std::uint8_t* data, std::size_t size, const std::string& preferred)
{
    return std::make_shared<InferenceONNXImpl>(data, size, preferred, std::nullopt, std::nullopt);
}

std::shared_ptr<IInference> create(const std::uint8_t* data, std::size_t size, const std::string& preferred, const Shape& expected)
{
    return std::make_shared<InferenceONNXImpl>(data, size, preferred, std::nullopt, expected);
}

std::shared_ptr<IInference> create(const std::uint8_t* data, std::size_t size, const std::string& preferred, const Shape& expected,
                                   int intraOpThreads)
{
    return std::make_shared<InferenceONNXImpl>(data, size, preferred, std::nullopt, expected,
                                               NetworkThreading{.intraOpThreads = intraOpThreads});
}

std::shared_ptr<IInference> createSeparator(const std::uint8_t* data, std::size_t size, const ModelConfig& framing,
                                            int intraOpThreads)
{
    return createSeparator(data, size, framing, NetworkThreading{.intraOpThreads = intraOpThreads});
}

std::shared_ptr<IInference> createSeparator(const std::uint8_t* data, std::size_t size, const ModelConfig& framing,
                                            const NetworkThreading& threading)
{
    auto backend =
        std::make_shared<InferenceONNXImpl>(data, size, "", std::nullopt, separatorShape(framing), threading);
    backend->checkFraming(framing);
    return backend;
}

std::shared_ptr<IInference> create(const std::uint8_t* data, std::size_t size, const std::string& preferred,
                                   const std::vector<std::string>& availableProviders)
{
    return std::make_shared<InferenceONNXImpl>(data, size, preferred, availableProviders, std::nullopt);
}
} // namespace InferenceONNX
