/*
 * Writes a fixed HTML error page into an HTTP response, styled by a static table of CSS rules,
 * with the application name and compiler version taken from the catalog. The caller's error text
 * and request URL pass through HTMLEscape before they reach the page.
 */
#include "hosting/ErrorPage.h"

#include "catalog/SystemCatalog.h"
#include "hosting/HttpResponse.h"
#include "serialisation/SystemXML.h"

namespace {

// One CSS rule per entry, each written as its own line inside the page's style element, in this
// order.
constexpr const char* cStyleRules[] = {
    "      body {font-family:\"Verdana\";font-weight:normal;font-size: .7em;color:black;}",
    "      p    {font-family:\"Verdana\";font-weight:normal;color:black;margin-top: -5px}",
    "      b    {font-family:\"Verdana\";font-weight:bold;color:black;margin-top: -5px}",
    "      H1   {font-family:\"Verdana\";font-weight:normal;font-size:18pt;color:red}",
    "      H2   {font-family:\"Verdana\";font-weight:normal;font-size:14pt;color:maroon}",
    "      pre  {font-family:\"Lucida Console\";font-size: .9em}",
    "         .marker {font-weight: bold; color: black;text-decoration: none;}",
    "         .version {color: gray;}",
    "         .error {margin-bottom: 10px;}",
    "         .expandable { text-decoration:underline; font-weight:bold; color:navy; cursor:hand; }",
};

}  // namespace

// Escapes only the four characters listed, so a text like a<b becomes a&lt;b while single quotes
// stay as they are.
std::string HTMLEscape(std::string_view AText) { return EscapeMarkupCharacters(AText, "&<>\""); }

void WriteErrorPage(THttpResponse& AResponse, std::string_view AErrorText, std::string_view ARequestUrl) {
  const std::string title(cErrorPageTitle);
  TCatalog& catalog = Catalog();
  // Cleared first, so output written before the failure does not precede the page.
  AResponse.Clear();
  auto line = [&AResponse](const std::string& AText) { AResponse.WritelnString(AText); };
  line("<html>");
  line("  <head>");
  line("    <title>" + title + "</title>");
  line("    <style>");
  // Each rule goes out through the same line writer as the markup, one response line per table
  // entry.
  for (const char* rule : cStyleRules) line(rule);
  line("    </style>");
  line("  </head>");
  line("  <body bgcolor=\"white\">");
  line("  <span><H1>Server Error in '" + catalog.GetProperty_ApplicationName() +
       "' Application.<hr width=100% size=1 color=silver></H1>");
  line("  <h2> <i>" + title + "</i> </h2></span>");
  line("  <font face=\"Arial, Helvetica, Geneva, SunSans-Regular, sans-serif \">");
  // Error texts and URLs carry the caller's input: escaped, so they cannot become markup.
  line("  <b> Description: </b>" + HTMLEscape(AErrorText));
  line("  <br><br>");
  line("  <b> Requested URL: </b>" + HTMLEscape(ARequestUrl) + "<br><br>");
  line("  <hr width=100% size=1 color=silver>");
  line("  <b>Version Information:</b>&nbsp;" + catalog.CompilerVersion);
  line("  </font>");
  line("  </body>");
  line("</html>");
  // Status and content type are set after the body is written; they apply to the whole response.
  AResponse.SetProperty_StatusCode(200);
  AResponse.ContentType = "text/html";
}
