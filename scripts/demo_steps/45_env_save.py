"""Saving the demo app's .env with a history of earlier texts, and what the app needs of the server."""
import json
import os
import pwd
import stat

import accounts

import qm_apps as A
import qm_common as C


def owner_mode(p):
    st = os.lstat(p)
    return "%s %o" % (pwd.getpwuid(st.st_uid).pw_name, stat.S_IMODE(st.st_mode))


def run(show):
    accounts.ensure()
    st = C.load_state()
    sid = next(s["id"] for s in C.aa_sites() if s["name"] == "shop.example.com")
    app = st["apps"][str(sid)]["dir"]
    env = app + "/.env"
    user = C.site_user(sid)[0]

    show("save_env(state, %d, <first text>, %r): no .env yet, so no version is kept" % (sid, user),
         A.save_env, st, str(sid), "APP_NAME=Shop\nAPP_ENV=production\nCACHE_STORE=redis", user)
    show(".env now (a final line feed added), its owner and mode",
         lambda: (open(env).read(), owner_mode(env)))
    show("env_versions(%d): none yet" % sid, A.env_versions, sid)
    os.makedirs(app + "/bootstrap/cache", exist_ok=True)
    with open(app + "/bootstrap/cache/config.php", "w") as f:
        f.write("<?php return [];\n")
    show("save_env(...) again with APP_DEBUG added: true, the app has a cached configuration to rebuild",
         A.save_env, st, str(sid), "APP_NAME=Shop\nAPP_ENV=production\nCACHE_STORE=redis\nAPP_DEBUG=false\n", user)
    versions = show("env_versions(%d): the text before the save, kept as one version" % sid, A.env_versions, sid)
    show("env_version_text(%d, %r)" % (sid, versions[0]["id"]), A.env_version_text, sid, versions[0]["id"])
    hist = A.env_history_dir(sid)
    show("the version file's name and mode", lambda: [(n, owner_mode(hist + "/" + n)) for n in os.listdir(hist)])

    secret = os.environ["QUILLMOOR_ROOT"] + "/root-only.conf"
    with open(secret, "w") as f:
        f.write("ROOT_ONLY=1\n")
    os.rename(env, env + ".saved")
    os.symlink(secret, env)
    show("save_env(...) with .env planted as a link to a root file outside the website: refused",
         A.save_env, st, str(sid), "EVIL=1\n", user)
    show("the root file is untouched", lambda: open(secret).read())
    os.unlink(env)
    os.rename(env + ".saved", env)

    show("deploy_key(%r, %d): no key yet" % (user, sid), A.deploy_key, user, sid)
    show("deploy_key(%r, %d, create=True): made by ssh-keygen as the site user" % (user, sid),
         A.deploy_key, user, sid, True)

    report = A.requirements(app, "83")
    show("requirements(app, '83'): the demo app on Debian's PHP CLI (.env uses Redis; composer.json asks ^8.2)",
         lambda: json.dumps(report, indent=1))
    show("requirements('', '00'): a new app on a static website", lambda: json.dumps(A.requirements("", "00")))
