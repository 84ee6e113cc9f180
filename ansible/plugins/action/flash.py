# The flash module's controller side: with src, the image is copied from the controller to
# the managed host first (only when the host's copy differs), then the module runs there.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

from ansible.errors import AnsibleError
from ansible.module_utils.common.text.converters import to_text
from ansible.plugins.action import ActionBase
from ansible.utils.hashing import checksum


class ActionModule(ActionBase):
    TRANSFERS_FILES = True

    def run(self, tmp=None, task_vars=None):
        task_vars = task_vars or {}
        result = super(ActionModule, self).run(tmp, task_vars)
        del tmp  # the connection's own temporary folder is used
        args = dict(self._task.args)
        src = args.pop("src", None)
        if src is None:
            result.update(self._execute_module(module_args=args, task_vars=task_vars))
            return result

        try:
            local = self._find_needle("files", src)
        except AnsibleError as error:
            result.update(failed=True, msg="src: %s" % to_text(error))
            return result

        image = args.get("image")
        if image and "$" in image:
            # The module takes the name as it is; stat and copy would expand $NAME in it
            # and put the image elsewhere.
            result.update(failed=True, msg="image: %s holds a $, which Ansible's copy would expand: "
                          "name the image without it (a leading ~ works)" % image)
            return result
        copied = False
        try:
            remote_tmp = self._make_tmp_path()
            if image:
                stat = self._execute_remote_stat(image, all_vars=task_vars, follow=True)
                present = stat.get("exists") and stat.get("checksum") == checksum(local)
            else:
                present = False
            if not present:
                staged = self._connection._shell.join_path(remote_tmp, "image")
                self._transfer_file(local, staged)
                self._fixup_perms2((remote_tmp, staged))
                if image and not self._play_context.check_mode:
                    # The copy module puts it in place atomically and keeps the file's
                    # attributes as it usually would.
                    copy = self._execute_module(
                        module_name="ansible.legacy.copy",
                        module_args={"src": staged, "dest": image, "_original_basename": src},
                        task_vars=task_vars,
                    )
                    if copy.get("failed"):
                        result.update(copy)
                        result["msg"] = "the image cannot be copied to %s: %s" % (image, copy.get("msg"))
                        return result
                    copied = bool(copy.get("changed"))
                else:
                    # Check mode plans against the staged copy and leaves the host's file as
                    # it is; without image, the staged copy is the image for this run only.
                    args["image"] = staged
            module = self._execute_module(module_args=args, task_vars=task_vars)
            result.update(module)
            if copied:
                result["changed"] = True
                result["image_copied"] = True
            return result
        finally:
            self._remove_tmp_path(self._connection._shell.tmpdir)
