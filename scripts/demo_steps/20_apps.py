"""The panel's websites, an adoptable Laravel app served through nginx and PHP-FPM, and its context."""
import panel  # the sandbox panel of tests/fixtures

import qm_apps as A
import qm_common as C

from demo_steps import app_site


def run(show):
    p = panel.Panel()
    sid, d = app_site.serve(p)   # the real Laravel app, its web root public/
    p.add_site("static.example.com", php="00")

    show("aa_sites(): the panel's websites, from its database", C.aa_sites,
         expect=lambda sites: [s["name"] for s in sites] == [app_site.NAME, "static.example.com"])
    with app_site.served():
        show("GET http://shop.example.com/ through nginx and PHP-FPM", app_site.page, "/",
             expect=lambda r: r.startswith("HTTP 200") and "My Shop" in r)
        show("GET http://shop.example.com/health", app_site.page, "/health",
             expect=lambda r: r.startswith("HTTP 200") and '"status":"ok"' in r)
    show("site_php, site_root and site_url of shop.example.com (a website without a certificate)", lambda: (
        C.site_php("shop.example.com"), C.site_root("shop.example.com", ""), C.site_url(C.aa_site(sid))),
        expect=("83", d + "/public", "http://shop.example.com"))
    show("candidates(state): unmanaged PHP websites, the Laravel one with its app folder",
         A.candidates, C.load_state(), expect=lambda c: [(x["name"], x["laravel"], x["dir"]) for x in c] == [
             (app_site.NAME, True, d), ("static.example.com", False, "")])

    def adopt(st):
        site = C.aa_site(sid)
        st["apps"][str(site["id"])] = A.new_record(site, A.find_app_dir(site), "adopt")

    C.update_state(adopt)
    show("get_app(state, %d) after adopting: the record and its website" % sid, A.get_app, C.load_state(), sid,
         expect=lambda r: r[0]["dir"] == d and r[1]["name"] == app_site.NAME)
    show("app_ctx(state, %d): record, website, folder, site user, PHP tag" % sid, A.app_ctx, C.load_state(), sid,
         expect=lambda r: r[2:] == (d, "www", "83"))
    show("laravel_version and is_down of the app folder", lambda: (
        A.laravel_version(p.site_path(sid)), A.is_down(p.site_path(sid))), expect=lambda r: r[1] is False and r[0])
    show("app_ctx(state, 999): an id that is not managed", A.app_ctx, C.load_state(), 999, refused=True)
