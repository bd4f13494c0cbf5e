"""A first look at marivel: import the module and see how failures reach Python."""
import marivel

print("marivel classes:", len(marivel.__all__))
