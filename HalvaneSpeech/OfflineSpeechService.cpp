#include "HalvaneSpeech/OfflineSpeechService.hpp"

#include "HalvaneSpeech/OfflineSpeechProtocols.hpp"
#include "Platform/Foundation/ProcessInfo.hpp"
#include "Platform/Logging/UnifiedLog.hpp"
#include "Platform/XPC/Connection.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Hub/Catalogue/ModelRegistry.hpp"
#include "Sonaric/Hub/Catalogue/Repo.hpp"
#include "Sonaric/Hub/Transport/OfflineMode.hpp"

namespace halvane::speech {

void applyStartupSettings() {
    // Warnings and worse are kept: a repair that could not be made, a download retried. They reach
    // the journal and, since a service started by a plain bus daemon may have no journal, standard
    // error too, through the log's own mirror (the framework's console lines stay off, so no line is
    // written twice).
    sonaric::AppLogger::setMinimumLevel(sonaric::AppLogger::Level::warning);
    sonaric::AppLogger::setMirrorsToConsole(false);
    platform::logging::mirrorToStandardError("HalvaneSpeech");
    sonaric::ModelHub::setOfflineMode(true);
    // A registry named in the environment (a local hub, a mirror) is left in charge.
    if (!platform::ProcessInfo::environmentValue("REGISTRY_URL") &&
        !platform::ProcessInfo::environmentValue("MODEL_REGISTRY_URL"))
        sonaric::ModelRegistry::setBaseURL(std::string(sonaric::ModelRegistry::publicHubBaseURL));
    sonaric::ModelRegistry::setRevisionOverrides(
        {{std::string(recognizerRepositoryID), std::string(sonaric::revision(sonaric::Repo::parakeetZarin))}});
}

OfflineSpeechServiceDelegate::OfflineSpeechServiceDelegate(std::function<void()> exitProcess,
                                                           std::shared_ptr<const OfflineSpeechJobs> jobs,
                                                           std::shared_ptr<ResidentRecognizer> model)
    : connections_(std::make_shared<OfflineSpeechConnections>()),
      lane_(std::make_shared<OfflineSpeechWorkQueue>()),
      model_(model ? std::move(model) : makeResidentRecognizer()),
      jobs_(std::move(jobs)),
      exitProcess_(std::move(exitProcess)) {}

bool OfflineSpeechServiceDelegate::shouldAcceptNewConnection(xpc::Listener&,
                                                             const std::shared_ptr<xpc::Connection>& connection) {
    if (!connections_->accept()) return false;
    connection->setExportedInterface(serviceInterface());
    connection->setRemoteObjectInterface(progressInterface());
    auto proxy = connection->remoteObjectProxyWithErrorHandler([](const platform::PlatformError&) {});
    auto endpoint = std::make_shared<OfflineSpeechEndpoint>(
        lane_, model_, [proxy] { return proxy; }, jobs_);
    connection->setExportedObject(std::make_shared<OfflineSpeechExportedEndpoint>(endpoint));
    auto close = std::make_shared<OfflineSpeechConnectionClose>(endpoint, connections_, exitProcess_);
    connection->setInvalidationHandler([close] { close->connectionClosed(); });
    connection->setInterruptionHandler([close] { close->connectionClosed(); });
    connection->resume();
    return true;
}

OfflineSpeechConnectionClose::OfflineSpeechConnectionClose(std::shared_ptr<OfflineSpeechEndpoint> endpoint,
                                                           std::shared_ptr<OfflineSpeechConnections> connections,
                                                           std::function<void()> exitProcess)
    : endpoint_(std::move(endpoint)), connections_(std::move(connections)), exitProcess_(std::move(exitProcess)) {}

platform::Task<> OfflineSpeechConnectionClose::connectionClosed() {
    {
        std::lock_guard lock(lock_);
        if (std::exchange(closed_, true)) return {};
    }
    return platform::Task<>::detached([self = shared_from_this()] {
        self->endpoint_->shutdown();
        if (self->connections_->release() && self->exitProcess_) self->exitProcess_();
    });
}

}  // namespace halvane::speech
