// A website's nginx vhost as the system reads and edits it: the panel's file
// (which the panel writes from what a user typed), its web root and PHP
// version, read by name and through the vhost folder alike, and the include
// of the app's daemon fronts put after its root line. The include changes
// nothing else of the file and nothing the readers find.
#include <fcntl.h>
#include <unistd.h>

#include "fuzz.hpp"

#include "qm_common/errors.hpp"
#include "qm_common/fs.hpp"
#include "qm_common/paths.hpp"
#include "qm_common/pytext.hpp"
#include "qm_common/site_conf.hpp"
#include "qm_procs/fronts.hpp"

using namespace qm::fuzz;
namespace C = qm::common;
namespace T = qm::text;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string conf(bytes(data, size));
    static const std::string name = "fuzz.test";
    static const std::string path = [] {
        root();
        const std::string p = C::site_conf(name);
        make_dirs(p.substr(0, p.rfind('/')));
        return p;
    }();
    {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        QM_FUZZ_CHECK(fd >= 0 && ::write(fd, conf.data(), conf.size()) == (ssize_t)conf.size() && ::close(fd) == 0,
                      "cannot write the vhost");
    }
    const std::string text = C::site_conf_text(name);
    QM_FUZZ_CHECK(C::VhostFolder().text(name) == text, "the vhost reads otherwise through its folder");
    const std::string web_root = C::root_of_conf(text, "/www/wwwroot/" + name);
    const std::string php = C::php_of_conf(text);
    QM_FUZZ_CHECK(php.find_first_not_of("0123456789") == std::string::npos, "a PHP version that is no number: " + php);
    QM_FUZZ_CHECK(C::site_root(name, "/www/wwwroot/" + name) == web_root, "site_root reads otherwise");
    QM_FUZZ_CHECK(C::site_php(name) == php, "site_php reads otherwise");

    const qm::Json site = {{"id", 7}, {"name", name}, {"path", "/www/wwwroot/" + name}};
    bool added = false;
    try {
        added = qm::procs::ensure_ext_include(site);
    } catch (const qm::CommandError&) {
        return 0;   // no root line: the vhost is left as it is
    }
    const std::string after = C::read_file(path);
    if (!added) {
        QM_FUZZ_CHECK(after == conf, "a vhost left as it is was changed");
        return 0;
    }
    QM_FUZZ_CHECK(after.size() > conf.size(), "the include made the vhost shorter");
    size_t i = 0;
    while (i < conf.size() && conf[i] == after[i]) ++i;
    const size_t added_len = after.size() - conf.size();
    QM_FUZZ_CHECK(after.compare(i + added_len, std::string::npos, conf, i) == 0 ||
                      after.substr(0, i) + after.substr(i + added_len) == conf,
                  "the include changed more of the vhost than its own line");
    const std::string after_text = C::site_conf_text(name);
    QM_FUZZ_CHECK(C::root_of_conf(after_text, "/www/wwwroot/" + name) == web_root, "the include moved the web root");
    QM_FUZZ_CHECK(C::php_of_conf(after_text) == php, "the include changed the PHP version");
    return 0;
}
