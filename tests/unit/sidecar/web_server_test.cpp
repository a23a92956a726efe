// The bundled web application's server, built by its build.sh and started as
// the application starts it: ready within the limit, landing page with its
// feature scripts and policy, no file outside public/, GET and HEAD only.
#include "sidecar/output_readers.h"
#include "sidecar/sidecar_start.h"

#include "test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

using namespace qv::sidecar;

using namespace sidecar_test;

// The server is started from the freshly built tree and queried by a separate node client; the C++
// side only checks the JSON object that client leaves behind.
TEST(WebServer, ServesTheLandingPageSafely) {
    TempDir dir;
    const std::string web = dir.path() + "/web";
    // build.sh takes the output folder as its argument, and public/ and server.js below come from
    // it, so a nonzero exit stops the test.
    ASSERT_EQ(std::system(("bash " QV_SOURCE_DIR "/resources-src/web/build.sh " + web).c_str()), 0);
    // Feature scripts as other modules drop them in, one with a name that needs escaping.
    std::ofstream(web + "/public/features/b.js") << "";
    // The page must percent-encode both the ampersand and the quote in this name, giving
    // a%26%22x.js as checked below.
    std::ofstream(web + "/public/features/a&\"x.js") << "";
    // Not a .js file, so the page must not list it.
    std::ofstream(web + "/public/features/notes.txt") << "";
    std::ofstream(dir.path() + "/secret.txt") << "secret";
    // A link inside public/ pointing at a file outside it; fetching /link.txt must give 404, not
    // the secret.
    std::filesystem::create_symlink(dir.path() + "/secret.txt", web + "/public/link.txt");

    std::optional<shell::Child> server;
    uint16_t port = 0;
    // The callback keeps the child so it can be killed at the end, and hands its port to the
    // client.
    auto url = run_task(spawn_sidecar_with(web + "/server.js", [&](shell::Child c, uint16_t p) {
        server.emplace(std::move(c));
        port = p;
    }));
    ASSERT_TRUE(url.ok()) << url.error();

    // Requests run one after another; each result is stored under "METHOD path" with its status,
    // its Content-Security-Policy header (empty when missing) and its body.
    std::ofstream(dir.path() + "/client.js") << R"(
const http = require('http');
const port = Number(process.argv[2]);
function req(method, path) {
  return new Promise((resolve) => {
    const r = http.request({ host: '127.0.0.1', port, method, path }, (res) => {
      let body = ''; res.on('data', (d) => (body += d));
      res.on('end', () => resolve({ status: res.statusCode, csp: res.headers['content-security-policy'] || '', body }));
    });
    r.end();
  });
}
(async () => {
  const out = {};
  for (const [m, p] of [['GET', '/'], ['HEAD', '/'], ['GET', '/app.css'], ['GET', '/../server.js'],
                        ['GET', '/%2e%2e/server.js'], ['GET', '/..%2f..%2fsecret.txt'], ['GET', '/link.txt'],
                        ['GET', '/features'], ['POST', '/'], ['GET', '/%00']]) out[m + ' ' + p] = await req(m, p);
  process.stdout.write(JSON.stringify(out));
})();
)";
    std::string cmd = "/usr/bin/node " + dir.path() + "/client.js " + std::to_string(port) + " > " + dir.path() + "/out.json";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    auto out = nlohmann::json::parse(std::ifstream(dir.path() + "/out.json"));

    auto& root = out["GET /"];
    EXPECT_EQ(root["status"], 200);
    const std::string body = root["body"];
    EXPECT_NE(body.find("<title>Quorvale</title>"), std::string::npos);
    EXPECT_NE(body.find("<main id=\"features\"></main>"), std::string::npos);
    // Scripts come in byte order of their unescaped names: '&' (0x26) sorts before 'p' (0x70), so
    // a&"x.js precedes app.js, which precedes b.js; app.js itself comes from build.sh.
    auto a = body.find("<script src=\"/features/a%26%22x.js\" defer></script>");
    auto app = body.find("<script src=\"/features/app.js\" defer></script>");
    auto b = body.find("<script src=\"/features/b.js\" defer></script>");
    EXPECT_TRUE(a != std::string::npos && app != std::string::npos && b != std::string::npos && a < app && app < b)
        << body;
    EXPECT_EQ(body.find("notes.txt"), std::string::npos);
    const std::string csp = root["csp"];
    EXPECT_NE(csp.find("script-src 'self'"), std::string::npos) << csp;
    EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos);
    EXPECT_EQ(out["HEAD /"]["status"], 200);
    EXPECT_EQ(out["HEAD /"]["body"], "");
    EXPECT_EQ(out["GET /app.css"]["status"], 200);
    // Literal and encoded parent references, encoded slashes, the symbolic link, the features
    // folder itself and a NUL byte must all answer 404.
    for (const char* k : {"GET /../server.js", "GET /%2e%2e/server.js", "GET /..%2f..%2fsecret.txt", "GET /link.txt",
                          "GET /features", "GET /%00"})
        EXPECT_EQ(out[k]["status"], 404) << k;
    EXPECT_EQ(out["POST /"]["status"], 405);

    run_task(kill_sidecar(std::move(*server)));
}
