// Reads the context's query without asking whether there is one.
permit(principal, action, resource) when { context.query == "x" };
