import testlib

import unittest

import panel
import qm_common as C


class PanelObjects(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.p = panel.Panel()

    def test_search_path_working_folder_and_instances(self):
        code = ("import qm_common as C, os, sys\n"
                "folders = [C.PANEL + '/class_v2', C.PANEL + '/class', C.PANEL]\n"
                "sys.path.insert(0, C.PANEL)\n"           # already there: left in its place
                "a = C.panel_obj('panel_site_v2', 'panelSite')\n"
                "b = C.panel_obj('panel_site_v2', 'panelSite')\n"
                "print(a is not b, type(a).__name__, os.getcwd() == C.PANEL)\n"
                "print([sys.path.count(f) for f in folders], sys.path[0] == C.PANEL, sys.path[-2:] == folders[:2])\n")
        self.assertEqual(testlib.python(code).stdout.splitlines(),
                         ["True panelSite True", "[1, 1, 1] True True"])

    def test_request_object(self):
        C.panel_obj("panel_site_v2", "panelSite")
        req = C.panel_args(id="3", runPath="/public", extra=[1])
        self.assertEqual(type(req).__name__, "dict_obj")
        self.assertEqual((req.id, req.runPath, req.extra), ("3", "/public", [1]))
        with self.assertRaises(TypeError):
            C.panel_args("3")

    def test_panel_errors_pass_unchanged(self):
        with self.assertRaises(ImportError):
            C.panel_obj("no_such_panel_module", "X")
        with self.assertRaises(AttributeError):
            C.panel_obj("panel_site_v2", "NoSuchClass")

    def test_panel_ok_from_python(self):
        self.assertEqual(C.panel_ok({"status": True, "msg": "Saved"}), (True, "Saved"))
        self.assertEqual(C.panel_ok({"status": -1, "message": {"result": "Refused"}}), (False, "Refused"))
        self.assertEqual(C.panel_ok(object()), (True, ""))
        self.assertEqual(C.panel_ok(res=None), (True, ""))

    def test_missing_panel_folder(self):
        r = testlib.python("import qm_common as C\n"
                           "try:\n    C.panel_obj('panel_site_v2', 'panelSite')\n"
                           "except FileNotFoundError as e:\n    print(e)\n",
                           env={"QUILLMOOR_ROOT": testlib.ROOT + "/nopanel"})
        self.assertEqual(r.stdout.strip(),
                         "[Errno 2] No such file or directory: '%s/nopanel/www/server/panel'" % testlib.ROOT)


class MessageChannels(unittest.TestCase):
    def test_channels(self):
        p = panel.Panel()
        p.set_msg_configs({"mail": {"setup": True, "title": "E-mail", "data": {}},
                           "dingding": {"setup": False, "data": {"url": "https://x"}},
                           "sms": {"setup": False, "data": {}, "title": "SMS"},
                           "tg": {"setup": True}})
        code = ("import qm_common as C, os\n"
                "print(C.msg_channels())\n"               # the panel's modules are not importable yet
                "C.panel_obj('panel_site_v2', 'panelSite')\n"
                "os.chdir('/')\n"
                "print(C.msg_channels()); print(os.getcwd() == C.PANEL)\n")
        out = testlib.python(code).stdout.splitlines()
        self.assertEqual(out, ["[]",
                               "[{'name': 'mail', 'title': 'E-mail'}, {'name': 'dingding', 'title': 'dingding'}, "
                               "{'name': 'tg', 'title': 'tg'}]",
                               "True"])
        p.plan("config.get_msg_configs", raise_="panel broke")
        self.assertEqual(testlib.python(code).stdout.splitlines()[1], "[]")


if __name__ == "__main__":
    unittest.main()
