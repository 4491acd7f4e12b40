// Everything but reading a repository.
permit(principal, action, resource);
forbid(principal, action == GitHub::Action::"repos/get", resource);
