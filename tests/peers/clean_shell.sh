#!/bin/sh
# What the test sshd runs for every session: a shell without the machine's login
# scripts, whose hooks (a version manager's, say) can stall a session for a minute.
# An exec request runs its command in that shell; a subsystem runs the server's
# own program for it.
case "$SSH_ORIGINAL_COMMAND" in
  "") exec /bin/bash --noprofile --norc ;;
  internal-sftp | */sftp-server) exec /usr/lib/openssh/sftp-server ;;
  *) exec /bin/bash --noprofile --norc -c "$SSH_ORIGINAL_COMMAND" ;;
esac
