/*
 * Serves one client connection. invoke dispatches each request by selector, and each request
 * starts a detached task that runs its work on the shared work queue (lane), then answers through
 * a success or failure reply. The failure reply carries a fixed string, and the cause goes only to
 * the log. cancel sets stopping, after which start refuses new jobs. shutdown cancels, waits for
 * the job and then returns the model lease on the queue, so the lease never goes back while this
 * connection's job still uses the model.
 */
#include "HalvaneSpeech/OfflineSpeechEndpoint.hpp"

#include <utility>

#include "HalvaneSpeech/ModelsDirectory.hpp"
#include "HalvaneSpeech/OfflineSpeechError.hpp"
#include "HalvaneSpeech/OfflineSpeechLog.hpp"
#include "HalvaneSpeech/OfflineSpeechProtocols.hpp"

namespace halvane::speech {

// With no jobs given, an empty job set is used, so every request that needs one of its functions
// fails with its request's failure reply instead of dereferencing nothing.
OfflineSpeechEndpoint::OfflineSpeechEndpoint(std::shared_ptr<OfflineSpeechWorkQueue> lane,
                                             std::shared_ptr<ResidentRecognizer> model, Progress progress,
                                             std::shared_ptr<const OfflineSpeechJobs> jobs)
    : lane_(std::move(lane)),
      model_(std::move(model)),
      progress_(std::move(progress)),
      jobs_(jobs ? std::move(jobs) : std::make_shared<const OfflineSpeechJobs>()) {}

// Refused once stopping, or while a job is already recorded. The live input is stored beside the
// job so that dictationAudioAvailable and cancel can reach it.
bool OfflineSpeechEndpoint::start(std::shared_ptr<OfflineSpeechLiveInputControl> liveInput,
                                  std::function<void()> operation) {
    std::lock_guard lock(lock_);
    if (stopping_ || job_) return false;
    liveInput_ = std::move(liveInput);
    job_ = platform::Task<>::detached(std::move(operation), platform::TaskPriority::userInitiated);
    return true;
}

bool OfflineSpeechEndpoint::idle() const {
    std::lock_guard lock(lock_);
    return !stopping_ && !job_;
}

// Each request is wrapped the same way: its work runs on the queue, and exactly one of success or
// failure follows.
template <typename Result, typename Work, typename Success, typename Failure>
void OfflineSpeechEndpoint::startJob(std::string_view request, std::shared_ptr<OfflineSpeechLiveInputControl> liveInput,
                                     Work work, Success success, Failure failure) {
    start(std::move(liveInput), [request, lane = lane_, work = std::move(work), success = std::move(success),
                                 failure = std::move(failure)]() mutable {
        withRequestLog([&] {
            // The result is held in an optional so it can be set inside the try and delivered
            // outside it; an exception thrown by success is therefore not caught here or turned
            // into a failure reply.
            std::optional<Result> result;
            try {
                result.emplace(lane->run(work));
            } catch (...) {
                // The reply says only that the request failed: the cause is logged, or nobody learns it.
                logRequestFailure(request, std::current_exception());
                failure();
                return;
            }
            // A result that arrives after the job was cancelled is not delivered.
            if (platform::Task<>::isCancelled()) {
                // A cancelled job has no exception to log, so the failure is logged with none.
                logRequestFailure(request, nullptr);
                failure();
                return;
            }
            success(std::move(*result));
        });
    });
}

void OfflineSpeechEndpoint::warmModels(ErrorReply reply) {
    auto fail = [reply] { reply(std::string(ReplyString::warmFailed)); };
    // The bool result only gives startJob a value to carry; success ignores it, and the same holds
    // for download and remove.
    startJob<bool>(
        RequestName::warmModels, nullptr,
        [model = model_, lease = lease_] {
            model->warm(lease);
            return true;
        },
        [reply](bool) { reply(std::nullopt); }, fail);
}

void OfflineSpeechEndpoint::status(StatusReply reply) {
    // Status makes no cancellation test: any failure answers NO, a success the installed state.
    start(nullptr, [lane = lane_, reply = std::move(reply)] {
        bool answer = false;
        try {
            // installed() runs on the queue like every job, so it does not test the folder in the
            // middle of a download or removal started on that queue.
            answer = lane->run([] { return installed(); });
        } catch (...) {
            logRequestFailure(RequestName::status, std::current_exception());
            answer = false;
        }
        reply(answer);
    });
}

void OfflineSpeechEndpoint::download(ErrorReply reply) {
    // The progress callback holds only a weak pointer, so a download does not keep the endpoint
    // alive, and progress sent after the endpoint is gone is dropped.
    auto self = weak_from_this();
    startJob<bool>(
        RequestName::download, nullptr,
        [model = model_, jobs = jobs_, self] {
            // The resident model is unloaded before its files change, so any later use loads from
            // what the download leaves.
            model->unload();
            if (!jobs->downloadModels) throw OfflineSpeechError::failed();
            jobs->downloadModels([self](double fraction) {
                if (auto endpoint = self.lock()) endpoint->sendProgress(Selector::downloadProgress, fraction);
            });
            return true;
        },
        [reply](bool) { reply(std::nullopt); }, [reply] { reply(std::string(ReplyString::downloadFailed)); });
}

void OfflineSpeechEndpoint::remove(ErrorReply reply) {
    // The removal is work of the one queue like every job: a job of another connection that loads or
    // uses the models has ended before the folder goes, and one that comes after finds them gone.
    startJob<bool>(
        RequestName::remove, nullptr,
        [model = model_, jobs = jobs_] {
            // As in download, the model is unloaded before its folder is deleted.
            model->unload();
            if (!jobs->removeModels) throw OfflineSpeechError::failed();
            jobs->removeModels();
            return true;
        },
        [reply](bool) { reply(std::nullopt); }, [reply] { reply(std::string(ReplyString::removalFailed)); });
}

void OfflineSpeechEndpoint::transcribe(xpc::FileHandle audio, bool diarize, DataReply reply) {
    startJob<std::string>(
        RequestName::transcribe, nullptr,
        [model = model_, jobs = jobs_, audio, diarize] {
            if (!jobs->transcribe) throw OfflineSpeechError::failed();
            return jobs->transcribe(audio, diarize, *model);
        },
        [reply, audio](std::string json) mutable {
            reply(std::move(json), std::nullopt);
            audio.closeFile();
        },
        [reply, audio]() mutable {
            reply(std::nullopt, std::string(ReplyString::transcriptionFailed));
            audio.closeFile();
        });
}

void OfflineSpeechEndpoint::dictate(xpc::FileHandle recording, xpc::FileHandle preview, TextReply reply) {
    OfflineSpeechJobs::Dictation dictation;
    // makeDictation builds both the work and the live input control. Without it, the work is empty
    // and the job throws, so the client receives dictationFailed.
    if (jobs_->makeDictation) {
        auto self = weak_from_this();
        // Partial texts go to the client as dictationProgress through a weak pointer, as download
        // progress does.
        dictation = jobs_->makeDictation(recording, preview, [self](const std::string& text) {
            if (auto endpoint = self.lock()) endpoint->sendProgress(Selector::dictationProgress, text);
        });
    }
    auto closeBoth = [recording, preview]() mutable {
        recording.closeFile();
        preview.closeFile();
    };
    startJob<std::string>(
        RequestName::dictate, dictation.input,
        [model = model_, work = dictation.work] {
            if (!work) throw OfflineSpeechError::failed();
            return work(*model);
        },
        [reply, closeBoth](std::string text) mutable {
            reply(std::move(text), std::nullopt);
            closeBoth();
        },
        [reply, closeBoth]() mutable {
            reply(std::nullopt, std::string(ReplyString::dictationFailed));
            closeBoth();
        });
}

void OfflineSpeechEndpoint::dictationAudioAvailable(std::int64_t frames, bool finished) {
    std::shared_ptr<OfflineSpeechLiveInputControl> input;
    {
        // The live input is copied under the lock and fed outside it, so append never runs while
        // lock_ is held. Once stopping is set, further audio is ignored.
        std::lock_guard lock(lock_);
        if (stopping_) return;
        input = liveInput_;
    }
    if (input) input->append(frames, finished);
}

void OfflineSpeechEndpoint::cancel() {
    platform::Task<> job;
    std::shared_ptr<OfflineSpeechLiveInputControl> input;
    {
        std::lock_guard lock(lock_);
        // stopping is set first, so no job can start after cancel. The live input is interrupted
        // before the task is cancelled, so a job waiting for audio is woken. A result that still
        // arrives is turned into the failure reply by startJob's cancellation test.
        stopping_ = true;
        job = job_;
        input = liveInput_;
    }
    if (input) input->interrupt();
    if (job) job.cancel();
}

void OfflineSpeechEndpoint::shutdown() noexcept {
    cancel();
    platform::Task<> job;
    {
        std::lock_guard lock(lock_);
        job = job_;
    }
    // The lease goes back only once this connection's own job has stopped using the model.
    if (job) job.wait();
    try {
        // The lease is returned through the queue like any job. Errors are swallowed because
        // shutdown is noexcept.
        lane_->run([model = model_, lease = lease_] {
            model->releaseLease(lease);
            return true;
        });
    } catch (...) {
    }
}

void OfflineSpeechEndpoint::sendProgress(std::string_view selector, xpc::Value value) const {
    // Without a progress supplier, or when it yields no proxy, the update is silently dropped.
    if (!progress_) return;
    if (auto proxy = progress_()) proxy->send(selector, {std::move(value)});
}

// Argument positions are fixed by selector: transcribe takes a file handle and the diarize flag,
// dictate takes the recording and the preview handles, and dictationAudioAvailable takes a frame
// count and the finished flag. at() throws std::out_of_range when arguments are too few. An
// unknown selector does nothing and sends no reply.
void OfflineSpeechExportedEndpoint::invoke(xpc::Invocation invocation) {
    const auto& selector = invocation.selector;
    auto& arguments = invocation.arguments;
    auto reply = invocation.reply;
    auto errorReply = [reply](std::optional<std::string> error) { reply({xpc::Value(std::move(error))}); };
    if (selector == Selector::warmModels) {
        endpoint_->warmModels(errorReply);
    } else if (selector == Selector::status) {
        endpoint_->status([reply](bool installed) { reply({xpc::Value(installed)}); });
    } else if (selector == Selector::download) {
        endpoint_->download(errorReply);
    } else if (selector == Selector::remove) {
        endpoint_->remove(errorReply);
    } else if (selector == Selector::transcribe) {
        endpoint_->transcribe(arguments.at(0).fileHandle(), arguments.at(1).boolean(),
                              [reply](std::optional<std::string> json, std::optional<std::string> error) {
                                  std::optional<xpc::Bytes> data;
                                  // The transcript's JSON text goes back as bytes. An absent
                                  // transcript stays absent, paired with the error string.
                                  if (json) data.emplace(json->begin(), json->end());
                                  reply({xpc::Value(std::move(data)), xpc::Value(std::move(error))});
                              });
    } else if (selector == Selector::dictate) {
        endpoint_->dictate(arguments.at(0).fileHandle(), arguments.at(1).fileHandle(),
                           [reply](std::optional<std::string> text, std::optional<std::string> error) {
                               reply({xpc::Value(std::move(text)), xpc::Value(std::move(error))});
                           });
    } else if (selector == Selector::dictationAudioAvailable) {
        endpoint_->dictationAudioAvailable(arguments.at(0).int64(), arguments.at(1).boolean());
    } else if (selector == Selector::cancel) {
        endpoint_->cancel();
    }
}

}  // namespace halvane::speech
