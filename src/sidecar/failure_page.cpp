#include "sidecar/failure_page.h"

namespace qv::sidecar {

namespace {

// Fixed mark-up; the message never becomes part of it. Written for a
// single-quoted JavaScript literal, so it holds no single quote or backslash.
constexpr std::string_view kCode = "<code style=\"background:#1A1626;padding:1px 6px;border-radius:4px\">";
const std::string kMarkup = std::string() +
    "<div style=\"max-width:760px;margin:48px auto;padding:0 24px;font:13px/1.55 -apple-system,BlinkMacSystemFont,"
    "sans-serif;color:#C9C2DB\">"
    "<h1 style=\"font:600 18px -apple-system;color:#FF6B6B;margin:0 0 16px\">Could not start Quorvale</h1>"
    "<p style=\"margin:0 0 12px;color:#8E869F\">The bundled local server failed to start. Details below "
    "\xE2\x80\x94 copy this if you report the issue.</p>"
    "<pre id=\"qv-err\" style=\"white-space:pre-wrap;word-break:break-word;background:#1A1626;padding:12px 16px;"
    "border-radius:8px;border:1px solid #2A2440;max-height:60vh;overflow:auto;font:12px/1.45 ui-monospace,"
    "SFMono-Regular,Menlo,monospace\"></pre>"
    "<p style=\"margin-top:20px;color:#8E869F\">Common fixes:</p>"
    "<ul style=\"margin:6px 0 0;padding-left:18px;color:#8E869F;line-height:1.7\">"
    "<li>Install / repair Node 20+: " + std::string(kCode) +
    "brew install node@22 &amp;&amp; brew link --overwrite node@22</code></li>"
    "<li>Verify it runs: " + std::string(kCode) + "/usr/local/bin/node --version</code></li>"
    "<li>Override the chosen Node binary: " + std::string(kCode) +
    "QUORVALE_NODE_PATH=\xE2\x80\xA6/node /Applications/Quorvale.app/Contents/MacOS/quorvale</code></li>"
    "</ul></div>";

}  // namespace

std::string escape_failure_message(std::string_view message) {
    std::string out;
    out.reserve(message.size() + 16);
    for (char c : message) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

std::string failure_page_script(std::string_view message) {
    // The start page's policy admits inline style by nonce only, which leaves
    // the mark-up's style attributes unapplied; the CSSOM is not subject to that
    // rule, so each element gets its attribute's declarations through it.
    return "(function(){var msg=\"" + escape_failure_message(message) + "\";document.body.innerHTML='" + kMarkup +
           "';for(const e of document.body.querySelectorAll('[style]'))e.style.cssText=e.getAttribute('style');"
           "document.getElementById(\"qv-err\").textContent=msg;})();";
}

}  // namespace qv::sidecar
