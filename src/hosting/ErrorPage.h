// The HTML page that answers a request no server could handle.
#pragma once

#include <string>
#include <string_view>

class THttpResponse;

constexpr std::string_view cErrorPageTitle = "The resource cannot be found";

// The text with &, <, > and " written as HTML character entities.
std::string HTMLEscape(std::string_view AText);

// Clears the response buffer and writes the page (lines ended by a lone carriage return),
// then sets status 200 and the content type "text/html". The error text and the URL are
// HTML-escaped.
void WriteErrorPage(THttpResponse& AResponse, std::string_view AErrorText, std::string_view ARequestUrl);
