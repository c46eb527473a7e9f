"""An app's .env: reading it through the releases layout's link, values, warnings and saved versions."""
import os

import qm_common as C
import qm_apps as A


def run(show):
    site = os.environ.get("QUILLMOOR_ROOT", "") + "/www/wwwroot/shop"
    os.makedirs(site + "/shared", exist_ok=True)
    os.makedirs(site + "/releases/1", exist_ok=True)
    with open(site + "/shared/.env", "w") as f:
        f.write("APP_NAME=\"My Shop\"\r\nAPP_ENV=production\r\nAPP_KEY=\r\nAPP_DEBUG=true # for now\r\n")
    for link, target in [(site + "/releases/1/.env", "../../shared/.env"), (site + "/current", "releases/1")]:
        if not os.path.lexists(link):
            os.symlink(target, link)
    text = show("read_env('.../shop/current'): through current and the link to shared/.env (CR LF read as LF)",
                A.read_env, site + "/current", expect=lambda t: t.startswith('APP_NAME="My Shop"\nAPP_ENV') and "\r" not in t)
    show("env_get(text, 'APP_NAME'), env_get(text, 'APP_DEBUG'), env_get(text, 'DB_HOST')",
         lambda: (A.env_get(text, "APP_NAME"), A.env_get(text, "APP_DEBUG"), A.env_get(text, "DB_HOST")),
         expect=("My Shop", "true", None))
    show("env_warnings(text): the empty key and debug mode in production", A.env_warnings, text,
         expect=lambda w: len(w) == 2 and w[0].startswith("APP_KEY") and w[1].startswith("APP_DEBUG"))
    show("env_set(text, 'APP_DEBUG', False)", A.env_set, text, "APP_DEBUG", False,
         expect=lambda t: "APP_DEBUG=False\n" in t and "true" not in t)
    show("env_set(text, 'DB_PASSWORD', 'p$ss \"w\"') appends a quoted line",
         A.env_set, text, "DB_PASSWORD", 'p$ss "w"', expect=lambda t: t.rstrip().endswith('DB_PASSWORD="p$ss \\"w\\""'))
    show("env_set(text, 'DB_PASSWORD', 'x\\nAPP_DEBUG=true') refuses a second line",
         A.env_set, text, "DB_PASSWORD", "x\nAPP_DEBUG=true", refused=True)
    d = A.env_history_dir(7)
    for name, body in [("1700000000-0a1b2c.env", "APP_KEY=\n"), ("1700003600-ffee00.env", "APP_KEY=base64:k\n")]:
        with open(os.path.join(d, name), "w") as f:
            f.write(body)
    show("env_versions(7): newest first (two versions put in place by hand)", A.env_versions, 7,
         expect=lambda v: [x["id"] for x in v] == ["1700003600-ffee00", "1700000000-0a1b2c"])
    show("env_version_text(7, '1700003600-ffee00')", A.env_version_text, 7, "1700003600-ffee00",
         expect="APP_KEY=base64:k\n")
    show("env_version_text(7, '../../state') refuses a name that is no version", A.env_version_text, 7,
         "../../state", refused=True)
    show("env_versions('../1') refuses a site id that is not a number", A.env_versions, "../1", refused=True)
