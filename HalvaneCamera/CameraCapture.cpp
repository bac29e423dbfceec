#include "HalvaneCamera/CameraCapture.hpp"

#include <exception>

namespace halvane::camera {

using WebcamCameraService::Failure;

// Device failures cross to the client by value.
static_assert(static_cast<int>(platform::CaptureFailure::noCamera) == static_cast<int>(Failure::noCamera) &&
              static_cast<int>(platform::CaptureFailure::configuration) == static_cast<int>(Failure::configuration) &&
              static_cast<int>(platform::CaptureFailure::runtimeFailure) == static_cast<int>(Failure::runtimeFailure) &&
              static_cast<int>(platform::CaptureFailure::interrupted) == static_cast<int>(Failure::interrupted));

CameraCapture::CameraCapture(Client client, Settings settings)
    : framePool_(std::make_shared<platform::SurfacePool>("sRGB")),
      client_(std::move(client)),
      settings_(settings ? std::move(settings) : Settings(&platform::CaptureSettings::fromEnvironment)) {}

std::shared_ptr<CameraCapture> CameraCapture::make(Client client, Settings settings) {
    return std::shared_ptr<CameraCapture>(new CameraCapture(std::move(client), std::move(settings)));
}

CameraCapture::~CameraCapture() {
    // The reading thread calls back into this object: end it before any member goes.
    if (device_) device_->stopRunning();
}

void CameraCapture::startWithReply(std::function<void(std::int64_t)> reply) {
    {
        std::lock_guard guard(lock_);
        running_ = true;
    }
    queue_.async([self = shared_from_this(), reply = std::move(reply)] {
        // A device whose reading ended in a failure that was not reported (it came after a stop)
        // cannot run again: it is set up afresh.
        if (self->device_ && self->device_->hasFailed()) self->tearDownSession();
        if (!self->device_) {
            try {
                self->configureSession();
            } catch (const platform::CaptureError& error) {
                self->tearDownSession();
                reply(static_cast<std::int64_t>(error.code()));
                return;
            } catch (const std::exception&) {
                self->tearDownSession();
                reply(static_cast<std::int64_t>(Failure::configuration));
                return;
            }
        }
        if (!self->device_->isRunning()) {
            // The reading thread ends before the capture is destroyed (see the destructor), so the
            // handlers may use it directly; holding it strongly there could make that thread destroy
            // the capture and wait for itself.
            CameraCapture* capture = self.get();
            self->device_->startRunning(
                [capture](platform::VideoFrame frame) { capture->frameArrived(std::move(frame)); },
                [capture](platform::CaptureFailure failure) { capture->deviceFailed(failure); });
        }
        reply(static_cast<std::int64_t>(self->device_->isRunning() ? Failure::none : Failure::runtimeFailure));
    });
}

void CameraCapture::configureSession() {
    if (device_) return;
    auto settings = settings_();
    device_ = platform::CaptureDevice::open(settings);
    selectedDeviceID_ = device_->uniqueID();
    ++configurations_;
}

void CameraCapture::tearDownSession() {
    if (device_) {
        device_->stopRunning();
        device_.reset();
    }
    selectedDeviceID_.reset();
    frameQueue_.async([pool = framePool_] { pool->reset(); });
}

void CameraCapture::stop() {
    {
        std::lock_guard guard(lock_);
        running_ = false;
    }
    queue_.async([self = shared_from_this()] {
        if (self->device_ && self->device_->isRunning()) self->device_->stopRunning();
        self->frameQueue_.async([pool = self->framePool_] { pool->reset(); });
    });
}

void CameraCapture::markNotRunning() {
    std::lock_guard guard(lock_);
    running_ = false;
}

void CameraCapture::reportFailure(Failure failure) {
    // Gone already when the failure races the capture's destruction: there is nothing to tear down.
    auto self = weak_from_this().lock();
    if (!self) return;
    bool wasRunning;
    {
        std::lock_guard guard(lock_);
        wasRunning = running_;
        running_ = false;
    }
    if (!wasRunning) return;
    queue_.async([self] { self->tearDownSession(); });
    if (auto client = client_ ? client_() : nullptr)
        client->send("captureFailed:", {static_cast<std::int64_t>(failure)});
}

void CameraCapture::deviceFailed(platform::CaptureFailure failure) {
    if (failure != platform::CaptureFailure::noCamera) {
        reportFailure(static_cast<Failure>(failure));
        return;
    }
    auto strong = weak_from_this().lock();
    if (!strong) return;
    // Only the loss of the device in use counts.
    queue_.async([self = std::move(strong)] {
        if (self->selectedDeviceID_ && self->device_ && self->device_->uniqueID() == *self->selectedDeviceID_ &&
            self->device_->hasFailed())
            self->reportFailure(Failure::noCamera);
    });
}

void CameraCapture::frameArrived(platform::VideoFrame frame) {
    if (!waitingFrame_.put(std::move(frame))) return;
    frameQueue_.async([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->captureOutput(self->waitingFrame_.take());
    });
}

void CameraCapture::captureOutput(platform::VideoFrame frame) {
    {
        std::lock_guard guard(lock_);
        if (!running_ || inFlight_ >= maximumFramesInFlight) return;
        ++inFlight_;
    }
    if (!frame || frame.width() > platform::BGRAConverter::maximumDimension ||
        frame.height() > platform::BGRAConverter::maximumDimension) {
        releaseFrameSlot();
        return;
    }
    auto lease = framePool_->acquire(frame.width(), frame.height());
    if (!lease) {
        releaseFrameSlot();
        return;
    }
    if (!converter_.convert(frame, lease->surface.baseAddress(), lease->surface.bytesPerRow())) {
        framePool_->release(*lease);
        releaseFrameSlot();
        return;
    }
    auto client = client_ ? client_() : nullptr;
    if (!client) {
        framePool_->release(*lease);
        releaseFrameSlot();
        return;
    }
    // The client maps this very memory: the surface goes back to the pool only with its reply.
    client->call("receiveFrame:reply:", {lease->surface},
                 [weak = weak_from_this(), pool = framePool_, lease = *lease](xpc::Arguments) {
                     pool->release(lease);
                     if (auto self = weak.lock()) self->releaseFrameSlot();
                 });
}

void CameraCapture::releaseFrameSlot() {
    std::lock_guard guard(lock_);
    if (inFlight_ > 0) --inFlight_;
}

std::int64_t CameraCapture::inFlight() const {
    std::lock_guard guard(lock_);
    return inFlight_;
}

bool CameraCapture::isRunning() const {
    std::lock_guard guard(lock_);
    return running_;
}

}  // namespace halvane::camera
