# The project's version: kavlo's banner, kavlo-read --version and the man pages show it. Read
# by the product's build and by the fuzz targets' project.
set(KAVLO_PROJECT_VERSION 1.0)
