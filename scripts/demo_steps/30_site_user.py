"""A command run as the site user with its PHP wrappers, and the app's PHP requirement probes."""
import os
import tempfile

import accounts
import php as php_fixture

import qm_apps as A
import qm_common as C

from demo_steps import app_site


def run(show):
    root = os.environ["QUILLMOOR_ROOT"]
    accounts.ensure()
    accounts.open_to_users(root)
    php_fixture.link_php(root, "83")
    php_fixture.write_ini(root, "83", "[PHP]\ndisable_functions = exec, passthru, shell_exec,\n")
    app = app_site.path   # the demo website's Laravel app

    show("installed_php()", C.installed_php, expect=["83"])
    show("user_ids('www'), user_umask('www'), user_umask('%s')" % accounts.ISOLATED,
         lambda: (C.user_ids("www"), C.user_umask("www"), C.user_umask(accounts.ISOLATED)))
    d = show("ensure_wrappers('83')", C.ensure_wrappers, "83", expect=lambda d: d.endswith("/bin/php83"))
    show("the php wrapper", lambda: open(d + "/php").read(), expect=lambda t: "/www/server/php/83/bin/php" in t)
    show("the composer wrapper", lambda: open(d + "/composer").read(), expect=lambda t: "composer.phar" in t)
    show("run_as('www', ...) in the app folder: identity, umask, which php, and PHP through the wrapper",
         C.run_as, "www", ["sh", "-c", "id -un; id -gn; umask; command -v php; "
                                       "php -r 'echo PHP_VERSION, \" disable_functions=[\", "
                                       "ini_get(\"disable_functions\"), \"]\", PHP_EOL;'"], app, "83",
         expect=lambda r: r[0] == 0 and r[1].startswith("www\nwww\n0022\n" + d + "/php\n")
         and r[1].endswith(" disable_functions=[]\n"))
    show("run_as's environment: nine entries, nothing inherited", C.run_as, "www", ["env"], app, "83",
         expect=lambda r: r[0] == 0 and len(r[1].splitlines()) == 9)
    show("run_as('www', ['php', 'artisan', 'migrate:status'], app, '83'): the real app's own command",
         C.run_as, "www", ["php", "artisan", "migrate:status"], app, "83",
         expect=lambda r: r[0] == 0 and "create_notes_table" in r[1])
    log = tempfile.NamedTemporaryFile("w+", suffix=".log", dir=root, delete=False)
    show("run_as streamed into a job log", C.run_as, "www", ["sh", "-c", "echo step one; echo warning >&2"],
         app, "83", out=log, expect=lambda r: r[0] == 0)
    show("the job log", lambda: open(log.name).read(), expect="step one\nwarning\n")
    show("run_as streamed, out of time: its whole process group is ended", C.run_as, "www",
         ["sh", "-c", "sleep 30 & sleep 30"], app, "83", timeout=1, out=log, refused=True)
    show("root ran 'php artisan optimize' in the app (its caches now belong to root)",
         C.run, ["php", "artisan", "optimize"], cwd=app, expect=lambda r: r[0] == 0)
    show("fix_permissions(app, 'www'): entries that changed owner", A.fix_permissions, app, "www",
         expect=lambda n: n > 0)
    with app_site.served():
        show("the page still renders through nginx and PHP-FPM", lambda: app_site.get("/")[0], expect=200)

    show("_min_php('^7.3 || ^8.0'), _min_php('<8.0 >=7.4')", lambda: (A._min_php("^7.3 || ^8.0"),
                                                                     A._min_php("<8.0 >=7.4")), expect=("73", "74"))
    mods = show("php_modules('83')", lambda: sorted(A.php_modules("83")), expect=lambda m: "pdo_sqlite" in m)
    need = set(A.LARAVEL_EXTS) - A.CORE
    show("needed Laravel extensions missing from PHP 8.3", lambda: sorted(A._missing_exts(need, set(mods))))
    show("disabled_functions('83') as its php.ini says", A.disabled_functions, "83",
         expect=["exec", "passthru", "shell_exec"])
    show("ext_install_script('83', ['redis', 'intl'], <job log>)", A.ext_install_script, "83", ["redis", "intl"],
         log.name, expect=lambda t: "install_soft.sh 1 install redis 83" in t and "install intl 83" in t)
    show("composer_ok(), composer_version(), git_ok(), node_version()",
         lambda: (C.composer_ok(), C.composer_version(), C.git_ok(), C.node_version()))
