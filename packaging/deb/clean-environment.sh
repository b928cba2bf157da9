# The package manages this system's machine root, its service and its
# programs, whoever runs apt and from whatever shell: a LINEWARDEN_ROOT, a
# PATH, an LD_PRELOAD or any other variable that the caller exported would
# otherwise choose another root, another service or other programs. So the
# script runs itself again on the system's environment, which keeps dpkg's
# own variables and nothing else. It is told that it has done so by a word
# in front of its arguments, which dpkg never passes, and not by a variable
# that a caller could export.
if [ "${1-}" != --clean-environment ]; then
	exec /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
		${DPKG_ROOT+"DPKG_ROOT=$DPKG_ROOT"} \
		${DPKG_ADMINDIR+"DPKG_ADMINDIR=$DPKG_ADMINDIR"} \
		${DPKG_MAINTSCRIPT_PACKAGE+"DPKG_MAINTSCRIPT_PACKAGE=$DPKG_MAINTSCRIPT_PACKAGE"} \
		${DPKG_MAINTSCRIPT_PACKAGE_REFCOUNT+"DPKG_MAINTSCRIPT_PACKAGE_REFCOUNT=$DPKG_MAINTSCRIPT_PACKAGE_REFCOUNT"} \
		${DPKG_MAINTSCRIPT_ARCH+"DPKG_MAINTSCRIPT_ARCH=$DPKG_MAINTSCRIPT_ARCH"} \
		${DPKG_MAINTSCRIPT_NAME+"DPKG_MAINTSCRIPT_NAME=$DPKG_MAINTSCRIPT_NAME"} \
		${DPKG_MAINTSCRIPT_DEBUG+"DPKG_MAINTSCRIPT_DEBUG=$DPKG_MAINTSCRIPT_DEBUG"} \
		${DPKG_RUNNING_VERSION+"DPKG_RUNNING_VERSION=$DPKG_RUNNING_VERSION"} \
		/bin/sh "$0" --clean-environment "$@"
fi
shift
