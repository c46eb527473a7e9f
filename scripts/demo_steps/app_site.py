"""The demo's website: the Laravel app of tests/fixtures/laravel-app on
Debian's framework, served by the real nginx in front of a PHP-FPM master,
both inside the demo root on loopback. Steps reach it here:

    from demo_steps import app_site
    app_site.site_id, app_site.path, app_site.user, app_site.php
    app_site.get("/health")        # (status, body) through nginx; page("/"): the same as text
    app_site.nginx, app_site.fpm   # the fixtures' handles (tests/fixtures/nginx.py, phpfpm.py)

main.py stops both after the last step, also when a step fails.
"""
import os

import laravel
import nginx as nginx_fixture
import php as php_fixture
import phpfpm

NAME = "shop.example.com"
DOMAINS = [NAME, "www." + NAME]

site_id = None
path = None
user = "www"
php = "83"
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
    fpm = phpfpm.PhpFpm(root, name=NAME)
    fpm.start(user, root + "/tmp/php-cgi-%s.sock" % php, tag=php)
    nginx = nginx_fixture.Nginx(root)
    nginx.start()
    return site_id, path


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
