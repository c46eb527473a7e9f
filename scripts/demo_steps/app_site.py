"""The demo's website: the Laravel app of tests/fixtures/laravel-app on
Debian's framework, served by the real nginx in front of a PHP-FPM master,
both inside the demo root on loopback. Steps reach it here:

    from demo_steps import app_site
    app_site.site_id, app_site.path, app_site.user, app_site.php
    app_site.get("/health")        # (status, body) through nginx; page("/"): the same as text
    app_site.nginx, app_site.fpm   # the fixtures' handles (tests/fixtures/nginx.py, phpfpm.py)
    with app_site.served(): ...    # nginx for one step, holding 127.0.0.1:80

main.py stops both after the last step, also when a step fails.
"""
import contextlib
import os

import laravel
import nginx as nginx_fixture
import php as php_fixture
import ports

NAME = "shop.example.com"
DOMAINS = [NAME, "www." + NAME]

site_id = None
path = None
user = "www"
php = "83"
DRAIN = 10   # seconds: PHP-FPM's process_control_timeout
nginx = None
fpm = None


def serve(p):
    """Adds the website to the sandbox panel p with the app in its folder
    (migrated), and starts PHP-FPM and nginx. Returns (site id, folder)."""
    global site_id, path, nginx, fpm
    root = os.environ["QUILLMOOR_ROOT"]
    php_fixture.link_php(root, php)
    site_id, path = laravel.add_site(p, NAME, user=user, php=php, domains=DOMAINS, migrate=True,
                                     env={"APP_NAME": "My Shop"})
    # a reload lets running requests finish, as releases without downtime need
    fpm, nginx = nginx_fixture.serve_php(php, user, NAME, drain=DRAIN)
    return site_id, path


@contextlib.contextmanager
def served():
    """nginx (re)started for a step and stopped after it. Vhosts of earlier
    steps listen on 127.0.0.1:80 too, which other runs may be using: the
    port's lock is held meanwhile."""
    lock = ports.WebPorts()
    lock.acquire()
    try:
        nginx.stop()   # an earlier step may have left it running, without the lock
        nginx.start()
        yield
    finally:
        nginx.stop()
        lock.release()


def get(url_path="/"):
    """(status, body) of a GET of the website through nginx."""
    return nginx.get(NAME, url_path)


def page(url_path="/"):
    """The response of a GET through nginx as text: its status line, then the body."""
    status, body = get(url_path)
    return "HTTP %d\n%s" % (status, body)


def stop():
    for server in (nginx, fpm):
        if server is not None:
            server.stop()
