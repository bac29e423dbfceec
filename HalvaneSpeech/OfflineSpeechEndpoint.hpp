#pragma once
// One connection's endpoint. It turns each request into a job on the process-wide work queue and
// answers the request's reply exactly once, with its result or its one fixed failure string.
//
// An endpoint runs at most one job in its whole life: the first request takes the job slot, which
// is never freed, and every later request on the connection is dropped without a reply. A client
// that needs several answers opens several connections.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "HalvaneSpeech/OfflineSpeechWorkQueue.hpp"
#include "HalvaneSpeech/ResidentRecognizer.hpp"
#include "Platform/Concurrency/Task.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "Platform/XPC/ExportedObject.hpp"
#include "Platform/XPC/FileHandle.hpp"
#include "Platform/XPC/RemoteProxy.hpp"

namespace halvane::speech {

// What the endpoint needs of a dictation's live input: the client's frame announcements, and the
// interruption that `cancel` and a connection close record.
class OfflineSpeechLiveInputControl {
public:
    virtual ~OfflineSpeechLiveInputControl() = default;
    virtual void append(std::int64_t frames, bool finished) = 0;
    virtual void interrupt() noexcept = 0;
};

// The work of the jobs that need more than the endpoint itself: model download and removal,
// transcription and dictation. Each runs on the work queue and throws on failure. Where one is not
// provided, its request fails with its failure reply.
struct OfflineSpeechJobs {
    using ProgressSender = std::function<void(double)>;
    std::function<void(const ProgressSender&)> downloadModels;
    std::function<void()> removeModels;
    std::function<std::string(const xpc::FileHandle& audio, bool diarize, ResidentRecognizer& model)> transcribe;

    struct Dictation {
        std::shared_ptr<OfflineSpeechLiveInputControl> input;
        std::function<std::string(ResidentRecognizer& model)> work;
    };
    std::function<Dictation(const xpc::FileHandle& recording, const xpc::FileHandle& preview,
                            const std::function<void(const std::string&)>& sendPreview)>
        makeDictation;
};

// How the log names each request kind.
namespace RequestName {
inline constexpr std::string_view warmModels = "warm-up";
inline constexpr std::string_view status = "status";
inline constexpr std::string_view download = "download";
inline constexpr std::string_view remove = "removal";
inline constexpr std::string_view transcribe = "transcription";
inline constexpr std::string_view dictate = "dictation";
}  // namespace RequestName

class OfflineSpeechEndpoint : public std::enable_shared_from_this<OfflineSpeechEndpoint> {
public:
    using Progress = std::function<std::shared_ptr<xpc::RemoteProxy>()>;
    using ErrorReply = std::function<void(std::optional<std::string>)>;
    using StatusReply = std::function<void(bool)>;
    using DataReply = std::function<void(std::optional<std::string>, std::optional<std::string>)>;
    using TextReply = std::function<void(std::optional<std::string>, std::optional<std::string>)>;

    OfflineSpeechEndpoint(std::shared_ptr<OfflineSpeechWorkQueue> lane, std::shared_ptr<ResidentRecognizer> model,
                          Progress progress, std::shared_ptr<const OfflineSpeechJobs> jobs = nullptr);

    void warmModels(ErrorReply reply);
    void status(StatusReply reply);
    void download(ErrorReply reply);
    void remove(ErrorReply reply);
    // The reply's data is the transcript JSON text.
    void transcribe(xpc::FileHandle audio, bool diarize, DataReply reply);
    void dictate(xpc::FileHandle recording, xpc::FileHandle preview, TextReply reply);
    void dictationAudioAvailable(std::int64_t frames, bool finished);
    void cancel();
    // The connection closed: stops the job, waits until it has replied, then gives the lease back
    // on the work queue (unloading the recogniser with the last lease). Never throws.
    void shutdown() noexcept;

    const platform::UUID& lease() const noexcept { return lease_; }
    // True while the job slot is free and the endpoint is not stopping.
    bool idle() const;

    // The job slot: starts `operation` as this endpoint's one job, or drops it (never running it)
    // when a job was already taken or the endpoint is stopping. True when it started.
    bool start(std::shared_ptr<OfflineSpeechLiveInputControl> liveInput, std::function<void()> operation);

private:
    // `request` names the request in the log line that gives the cause of a failure.
    template <typename Result, typename Work, typename Success, typename Failure>
    void startJob(std::string_view request, std::shared_ptr<OfflineSpeechLiveInputControl> liveInput, Work work,
                  Success success, Failure failure);
    void sendProgress(std::string_view selector, xpc::Value value) const;

    std::shared_ptr<OfflineSpeechWorkQueue> lane_;
    std::shared_ptr<ResidentRecognizer> model_;
    platform::UUID lease_;
    Progress progress_;
    std::shared_ptr<const OfflineSpeechJobs> jobs_;
    mutable std::mutex lock_;
    platform::Task<> job_;
    std::shared_ptr<OfflineSpeechLiveInputControl> liveInput_;
    bool stopping_ = false;
};

// The endpoint as the connection's exported object: decodes each invocation and wraps its reply.
class OfflineSpeechExportedEndpoint : public xpc::ExportedObject {
public:
    explicit OfflineSpeechExportedEndpoint(std::shared_ptr<OfflineSpeechEndpoint> endpoint)
        : endpoint_(std::move(endpoint)) {}
    void invoke(xpc::Invocation invocation) override;

private:
    std::shared_ptr<OfflineSpeechEndpoint> endpoint_;
};

}  // namespace halvane::speech
