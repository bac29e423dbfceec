/*
 * Builds hub GET requests and runs them on a URLSession. One path validates the response and its
 * body before returning them; the other returns them as they are.
 */
#include "Sonaric/Hub/Transport/DataFetch.hpp"

#include "Sonaric/Hub/Transport/DownloadError.hpp"
#include "Sonaric/Hub/Transport/HubSession.hpp"
#include "Sonaric/Hub/Transport/OfflineMode.hpp"
#include "Sonaric/Hub/Transport/ResponseValidation.hpp"

namespace sonaric {

platform::URLRequest hubRequest(const std::string& url, double timeoutInterval) {
    platform::URLRequest request(url, platform::URLRequestCachePolicy::useProtocolCachePolicy, timeoutInterval);
    // Cookies are off, so no cookie state is sent or stored with hub requests.
    request.httpShouldHandleCookies = false;
    return request;
}

std::vector<std::uint8_t> fetchValidatedData(const platform::URLRequest& request,
                                             const std::shared_ptr<platform::URLSession>& session,
                                             const std::string& description) {
    ModelHub::checkOnline("fetchFile", description);
    auto [body, response] = session->data(request);
    // The checks run in order: status, HTML content type, empty body, then a body that looks like
    // HTML; the first one that fails is thrown.
    classifyStatus(response, description, "fetching " + description);
    refuseHTMLContentType(response, description);
    if (body.empty()) throw DownloadError::invalidArtifact(description, "empty file");
    if (looksLikeHTML(body)) throw DownloadError::invalidArtifact(description, "response body begins with HTML markup");
    return std::move(body);
}

namespace ModelHub {

std::pair<std::vector<std::uint8_t>, platform::HTTPURLResponse> fetchWithAuth(const std::string& url) {
    checkOnline("fetchWithAuth", url);
    // Uses the shared hub session and the default hub timeout; the status is left for the caller
    // to judge.
    auto result = session()->data(hubRequest(url));
    return {std::move(result.data), std::move(result.response)};
}

}  // namespace ModelHub

}  // namespace sonaric
