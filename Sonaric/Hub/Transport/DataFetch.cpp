#include "Sonaric/Hub/Transport/DataFetch.hpp"

#include "Sonaric/Hub/Transport/DownloadError.hpp"
#include "Sonaric/Hub/Transport/HubSession.hpp"
#include "Sonaric/Hub/Transport/OfflineMode.hpp"
#include "Sonaric/Hub/Transport/ResponseValidation.hpp"

namespace sonaric {

platform::URLRequest hubRequest(const std::string& url, double timeoutInterval) {
    platform::URLRequest request(url, platform::URLRequestCachePolicy::useProtocolCachePolicy, timeoutInterval);
    request.httpShouldHandleCookies = false;
    return request;
}

std::vector<std::uint8_t> fetchValidatedData(const platform::URLRequest& request,
                                             const std::shared_ptr<platform::URLSession>& session,
                                             const std::string& description) {
    ModelHub::checkOnline("fetchFile", description);
    auto [body, response] = session->data(request);
    classifyStatus(response, description, "fetching " + description);
    if (auto type = response.value("Content-Type")) {
        std::string lowered = *type;
        for (char& c : lowered)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (lowered.find("text/html") != std::string::npos)
            throw DownloadError::invalidArtifact(description, "server returned Content-Type: " + lowered);
    }
    if (body.empty()) throw DownloadError::invalidArtifact(description, "empty file");
    if (looksLikeHTML(body)) throw DownloadError::invalidArtifact(description, "response body begins with HTML markup");
    return std::move(body);
}

namespace ModelHub {

std::pair<std::vector<std::uint8_t>, platform::HTTPURLResponse> fetchWithAuth(const std::string& url) {
    checkOnline("fetchWithAuth", url);
    auto result = session()->data(hubRequest(url));
    return {std::move(result.data), std::move(result.response)};
}

}  // namespace ModelHub

}  // namespace sonaric
