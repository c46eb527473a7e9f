// An app's Composer files as root reads them from the tenant's folder:
// vendor/composer/platform_check.php and composer.json for the requirements
// report, composer.json for the packages the app page shows and for the
// Laravel version with the framework's Application.php. composer.lock is
// read only by Composer itself (the audit target reads its report).
// Input: platform_check.php, NUL, composer.json, NUL, Application.php.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>

#include "fuzz.hpp"

#include "qm_api/detail.hpp"
#include "qm_apps/discovery.hpp"
#include "qm_apps/requirements.hpp"
#include "qm_common/pytext.hpp"

using namespace qm::fuzz;
namespace A = qm::apps;
namespace T = qm::text;

namespace {

void put(const std::string& path, std::string_view bytes) {
    make_dirs(path.substr(0, path.rfind('/')));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    QM_FUZZ_CHECK(fd >= 0 && ::write(fd, bytes.data(), bytes.size()) == (ssize_t)bytes.size() && ::close(fd) == 0,
                  "cannot write " + path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in = bytes(data, size);
    const std::string check(field(in)), composer(field(in)), application(field(in));

    const A::ComposerNeeds n = A::composer_needs(check, composer);
    QM_FUZZ_CHECK(n.php_min.empty() || (n.php_min.size() >= 2 && n.php_min.find_first_not_of("0123456789") == std::string::npos),
                  "a lowest PHP version that is no tag: " + n.php_min);
    for (const auto& e : n.exts) QM_FUZZ_CHECK(T::valid_utf8(e) && T::lower(e) == e, "an extension name not in lower case");
    for (const auto& w : n.why) QM_FUZZ_CHECK(T::valid_utf8(w), "a reason that is no valid UTF-8");
    const A::ComposerNeeds none = A::composer_needs(std::nullopt, std::nullopt);
    QM_FUZZ_CHECK(none.exts.empty() && none.php_min.empty() && none.why.empty(), "no files ask for something");

    static const std::string dir = root() + "/www/wwwroot/fuzz.test";
    put(dir + "/composer.json", composer);
    put(dir + "/vendor/laravel/framework/src/Illuminate/Foundation/Application.php", application);
    QM_FUZZ_CHECK(T::valid_utf8(A::laravel_version(dir)), "a Laravel version that is no valid UTF-8");
    const qm::Json p = qm::api::packages(dir);
    QM_FUZZ_CHECK(p.is_object() && p.size() == 3, "packages of another shape");
    return 0;
}
