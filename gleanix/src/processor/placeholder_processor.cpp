// placeholder so the package builds before its code lands
