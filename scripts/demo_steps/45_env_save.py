"""Saving the demo app's .env with a history of earlier texts, and what the app needs of the server."""
import json
import os
import pwd
import stat

import accounts

import qm_apps as A
import qm_common as C

from demo_steps import app_site


def owner_mode(p):
    st = os.lstat(p)
    return "%s %o" % (pwd.getpwuid(st.st_uid).pw_name, stat.S_IMODE(st.st_mode))


def run(show):
    accounts.ensure()
    st = C.load_state()
    sid = app_site.site_id
    app = st["apps"][str(sid)]["dir"]
    env = app + "/.env"
    user = C.site_user(sid)[0]
    # The set-up wrote the app's .env itself; here the first one comes through save_env.
    first = A.env_set(open(env).read(), "CACHE_STORE", "redis")
    os.unlink(env)

    show("save_env(state, %d, <the app's .env, with CACHE_STORE=redis>, %r): no .env yet, so no version is kept"
         % (sid, user), A.save_env, st, str(sid), first, user)
    show(".env now, its owner and mode", lambda: (open(env).read() == first, owner_mode(env)),
         expect=(True, "www 640"))
    show("env_versions(%d): none yet" % sid, A.env_versions, sid, expect=[])
    show("php artisan config:cache as www: the app's configuration is cached",
         lambda: C.run_as("www", ["php", "artisan", "config:cache"], app, app_site.php)[0], expect=0)
    second = A.env_set(first, "LOG_LEVEL", "warning")
    show("save_env(...) again with LOG_LEVEL=warning: true, the app has a cached configuration to rebuild",
         A.save_env, st, str(sid), second, user, expect=True)
    versions = show("env_versions(%d): the text before the save, kept as one version" % sid, A.env_versions, sid,
                    expect=lambda v: len(v) == 1)
    show("env_version_text(%d, %r) is the first text" % (sid, versions[0]["id"]),
         lambda: A.env_version_text(sid, versions[0]["id"]) == first, expect=True)
    hist = A.env_history_dir(sid)
    show("the version file's name and mode", lambda: [(n, owner_mode(hist + "/" + n)) for n in os.listdir(hist)],
         expect=lambda files: [m for _, m in files] == ["root 600"])

    secret = os.environ["QUILLMOOR_ROOT"] + "/root-only.conf"
    with open(secret, "w") as f:
        f.write("ROOT_ONLY=1\n")
    os.rename(env, env + ".saved")
    os.symlink(secret, env)
    show("save_env(...) with .env planted as a link to a root file outside the website: refused",
         A.save_env, st, str(sid), "EVIL=1\n", user, refused=True)
    show("the root file is untouched", lambda: open(secret).read(), expect="ROOT_ONLY=1\n")
    os.unlink(env)
    os.rename(env + ".saved", env)

    show("deploy_key(%r, %d): no key yet" % (user, sid), A.deploy_key, user, sid, expect="")
    show("deploy_key(%r, %d, create=True): made by ssh-keygen as the site user" % (user, sid),
         A.deploy_key, user, sid, True, expect=lambda k: k.startswith("ssh-ed25519 "))

    with open(app + "/composer.json") as f:
        constraint = json.load(f)["require"]["php"]
    report = A.requirements(app, "83")
    show("requirements(app, '83'): the demo app on Debian's PHP CLI (.env uses Redis; composer.json asks %s)"
         % constraint, lambda: json.dumps(report, indent=1))
    show("the PHP the report asks for is composer.json's, and Redis is named", lambda: (
        report["php_min"], ".env uses Redis" in report["why"]), expect=(A._min_php(constraint), True))
    show("requirements('', '00'): a new app on a static website", lambda: json.dumps(A.requirements("", "00")))
