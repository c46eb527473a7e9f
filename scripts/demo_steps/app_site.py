"""The demo's website: the Laravel app of tests/fixtures/laravel-app on
Debian's framework, served by the real nginx in front of a PHP-FPM master,
both inside the demo root on loopback. Steps reach it here:

    from demo_steps import app_site
    app_site.site_id, app_site.path, app_site.user, app_site.php
    app_site.get("/health")        # (status, body) through nginx; page("/"): the same as text
    app_site.nginx, app_site.fpm   # the fixtures' handles (tests/fixtures/nginx.py, phpfpm.py)
    with app_site.served(): ...    # nginx for a while, holding 127.0.0.1:80
    app_site.origin                # the shop's repository, once the in-place deploy step made it
    app_site.own_pool(p, name, user)   # PHP-FPM as a dedicated site user for one website

The website listens on the sandbox's address and on 127.0.0.1:80, where the
system's health checks and uptime probes ask; nginx runs only inside
served(), which holds that port's lock. main.py stops PHP-FPM (and nginx)
after the last step, also when a step fails.
"""
import contextlib
import os

import laravel
import nginx as nginx_fixture
import php as php_fixture
import phpfpm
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
origin = None
pools = []   # own_pool's PHP-FPM masters


def serve(p):
    """Adds the website to the sandbox panel p with the app in its folder
    (migrated), and starts PHP-FPM. Returns (site id, folder)."""
    global site_id, path, nginx, fpm
    root = os.environ["QUILLMOOR_ROOT"]
    php_fixture.link_php(root, php)
    site_id, path = laravel.add_site(p, NAME, user=user, php=php, domains=DOMAINS, migrate=True,
                                     env={"APP_NAME": "My Shop"})
    nginx_fixture.also_on_loopback(p, NAME)
    fpm = phpfpm.PhpFpm(root, name=NAME)
    # a reload lets running requests finish, as releases without downtime need
    fpm.start(user, "%s/tmp/php-cgi-%s.sock" % (root, php), tag=php, drain=DRAIN)
    nginx = nginx_fixture.Nginx(root)
    return site_id, path


@contextlib.contextmanager
def served():
    """nginx (re)started and stopped afterwards. Its vhosts listen on
    127.0.0.1:80, which other runs may be using: the port's lock is held
    meanwhile."""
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


def own_pool(p, name, user):
    """A PHP-FPM whose workers run as user for the panel p's website name,
    as Site Isolation gives a dedicated user's website: its vhost passes PHP
    to it ahead of the shared enable-php include, which stays (the system
    reads the website's PHP from it)."""
    root = os.environ["QUILLMOOR_ROOT"]
    pool = phpfpm.PhpFpm(root, name=name)
    sock = "%s/tmp/php-cgi-%s.sock" % (root, name)
    pool.start(user, sock)
    pools.append(pool)
    with open(p.vhost_path(name)) as f:
        text = f.read()
    own = ("location ~ \\.php$ {\n        fastcgi_pass unix:%s;\n        include %s;\n"
           "        fastcgi_param SCRIPT_FILENAME $document_root$fastcgi_script_name;\n    }\n    "
           % (sock, nginx_fixture.FASTCGI_PARAMS))
    p.write_vhost(name, text.replace("include enable-php-", own + "include enable-php-", 1))
    return pool


def stop():
    for server in [nginx, fpm] + pools:
        if server is not None:
            server.stop()
